"""EM throughput of the unigram trainer (examples/train_unigram.py).

Counts the pre-tokens of the training corpus, mines the seed vocabulary as
the trainer does, then times full EM iterations (forward-backward E-step over
every distinct training chunk plus the M-step) at two vocabulary sizes: the
seed vocabulary (where training starts) and the pieces of the default
vocabulary (where it ends), each with one process and with all processors.
Prints EM iterations per second and forward-backward calls per second.

Run: PYTHONPATH=build/<dir> python3 bench/bench_train.py [--corpus build/corpus/train]
(assemble the corpus first: python3 examples/fetch_corpus.py --install)
"""
import argparse
import json
import math
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import train_unigram as tu  # noqa: E402


def time_em(log_probs, required, shards, jobs, iterations):
    t0 = time.perf_counter()
    for _ in range(iterations):
        expected, _ = tu.e_step(log_probs, shards, jobs)
        tu.m_step(expected, log_probs, required, drop=False)
    return (time.perf_counter() - t0) / iterations


def shards_of(chunks):
    items = list(chunks.items())
    step = -(-len(items) // tu.SHARDS)
    return [items[i:i + step] for i in range(0, len(items), step)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default=str(ROOT / "build" / "corpus" / "train"))
    ap.add_argument("--vocab", default=str(ROOT / "data" / "default_vocab.json"),
                    help="trained vocabulary for the small-vocabulary measurement")
    ap.add_argument("--seed-size", type=int, default=100_000)
    ap.add_argument("--iterations", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=tu.default_jobs())
    args = ap.parse_args()

    files = tu.corpus_files([args.corpus]) if Path(args.corpus).exists() else []
    if not files:
        sys.exit(f"no corpus under {args.corpus}; run: python3 examples/fetch_corpus.py --install")
    size = sum(f.stat().st_size for f in files)

    t0 = time.perf_counter()
    counts = tu.count_pretokens(tu.read_texts(files), quiet=True)
    t_count = time.perf_counter() - t0
    required = tu.required_characters(counts, 0.9995)
    chunks = tu.split_uncovered(counts, required)
    t0 = time.perf_counter()
    seeds = tu.seed_pieces(chunks, required, args.seed_size, 16, quiet=True)
    t_seed = time.perf_counter() - t0
    print(f"corpus: {len(files)} files, {size / 1e6:.2f} MB, {sum(counts.values())} pre-tokens, "
          f"{len(chunks)} distinct training chunks")
    print(f"pre-token counting: {t_count:.2f} s ({size / 1e6 / t_count:.2f} MB/s); "
          f"mining + seeding: {t_seed:.2f} s")

    setups = []
    total = math.fsum(seeds[p] for p in sorted(seeds))
    setups.append(("seed vocabulary", {p: math.log(c / total) for p, c in seeds.items()}, required, chunks))
    if Path(args.vocab).exists():
        entries = json.loads(Path(args.vocab).read_text(encoding="utf-8"))
        pieces = {tok: lp for tok, lp, _ in entries if tok not in tu.RESERVED}
        single = {p: 1 for p in pieces if len(p) == 1}
        setups.append((Path(args.vocab).name, pieces, single, tu.split_uncovered(counts, single)))

    jobs_list = sorted({1, args.jobs})
    print(f"\n{'vocabulary':<22}{'pieces':>8}{'jobs':>6}{'s/iteration':>13}{'EM it/s':>10}{'chunks/s':>12}")
    for name, log_probs, req, ch in setups:
        shards = shards_of(ch)
        for jobs in jobs_list:
            sec = time_em(log_probs, req, shards, jobs, args.iterations)
            print(f"{name:<22}{len(log_probs):>8}{jobs:>6}{sec:>13.3f}{1 / sec:>10.3f}{len(ch) / sec:>12.0f}")


if __name__ == "__main__":
    main()
