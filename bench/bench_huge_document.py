"""Peak memory of `quillstem-tools encode --split file` on one huge single-line
document, read in pieces (the tool's way) and read whole (as it was before).

    python bench/bench_huge_document.py [--mb 300] [--vocab V]

The document is one line of words drawn from tests/data/multilingual.txt
(every script of it, punctuation, digits), spaces between them and no line
break. Each run is a fresh process; its peak resident memory (ru_maxrss) and
wall time are printed, with the peak less the process's memory before the run.
"""
import argparse
import random
import tempfile
from pathlib import Path

from child_peak import run_case

ROOT = Path(__file__).resolve().parent.parent

RUN = """
import json, resource, sys, time
sys.path.insert(0, sys.argv[4])
from quillstem_tools.encode import encode_corpus
from quillstem_tools.vocab import load_tokenizer
load_tokenizer(sys.argv[2]).encode_ids("warm up")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
encode_corpus([sys.argv[1]], sys.argv[2], sys.argv[1] + ".out", quiet=True,
              **({} if sys.argv[3] == "pieces" else {"piece_chars": None}))
seconds = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"peak_mb": peak / 1024, "before_mb": before / 1024, "seconds": seconds}))
"""


def make_document(path, mb, seed=1):
    words = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").split()
    rng = random.Random(seed)
    target = mb * 1_000_000
    with open(path, "w", encoding="utf-8") as f:
        written = 0
        while written < target:
            block = " ".join(rng.choices(words, k=20000)) + " "
            f.write(block)
            written += len(block.encode())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=300)
    ap.add_argument("--vocab", default=str(ROOT / "data" / "default_vocab.json"))
    ap.add_argument("--modes", default="pieces,whole")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        doc = Path(d) / "doc.txt"
        make_document(doc, args.mb)
        size = doc.stat().st_size
        print(f"one line of {size / 1e6:.1f} MB")
        for mode in args.modes.split(","):
            r = run_case(mode, RUN, doc, args.vocab, mode, ROOT / "python")
            if r is None:
                continue
            grown = r["grown_mb"]
            print(f"{mode:6s}: peak {r['peak_mb']:8.1f} MiB (+{grown:.1f} MiB over the loaded tool, "
                  f"{grown * 2**20 / size:.2f}x the document), {r['seconds']:.1f} s")


if __name__ == "__main__":
    main()
