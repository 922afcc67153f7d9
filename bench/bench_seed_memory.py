"""Peak memory and time of the seeding step of `quillstem-tools train` on one huge
word, mined in bounded parts (the tool's way) and all at once (as it was before).

    python bench/bench_seed_memory.py [--mb 1] [--max-piece-length 16] [--modes parts,whole]

The word is random lowercase ASCII letters (almost every n-gram of it distinct),
next to a few ordinary words. "whole" sets the part and slice bounds beyond the
word, which mines it in one call, as seeding did before. Each run is a fresh
process; its peak resident memory (ru_maxrss) is printed with the growth over
the process before seeding.
"""
import argparse
from pathlib import Path

from child_peak import run_case

ROOT = Path(__file__).resolve().parent.parent

RUN = """
import json, random, resource, sys, time
sys.path.insert(0, sys.argv[1])
from quillstem_tools import train
n, m, mode = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(1)
word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n))
chunks = {word: 1, "the": 5, "cat": 3, word[:100]: 2}
train.seed_pieces({"warm up": 2}, {}, 10, m, quiet=True)
if mode == "whole":
    train.MINING_CANDIDATES = train.COUNTED_HASHES = 1 << 62
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
seeds = train.seed_pieces(chunks, {}, 8000, m, quiet=True)
seconds = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"peak_mb": peak / 1024, "before_mb": before / 1024, "seconds": seconds, "seeds": len(seeds)}))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=1.0)
    ap.add_argument("--max-piece-length", type=int, default=16)
    ap.add_argument("--modes", default="parts,whole")
    args = ap.parse_args()
    n = int(args.mb * 1_000_000)
    print(f"one word of {n / 1e6:.1f} MB, --max-piece-length {args.max_piece_length}")
    for mode in args.modes.split(","):
        r = run_case(mode, RUN, ROOT / "python", n, args.max_piece_length, mode)
        if r is None:
            continue
        grown = r["grown_mb"]
        print(f"{mode:5s}: peak {r['peak_mb']:8.1f} MiB (+{grown:.1f} MiB, {grown * 2**20 / n:.0f} bytes per byte "
              f"of the word), {r['seconds']:.1f} s, {r['seeds']} seeds")


if __name__ == "__main__":
    main()
