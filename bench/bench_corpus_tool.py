"""Throughput of `quillstem-tools encode` (files to token files on disk) against
`FastTokenizer.encode_ids_batch` on the same texts already in memory.

    python bench/bench_corpus_tool.py [CORPUS] [--vocab V] [--split blank] [--rounds 3] [--copies 4]

Each measurement runs in a fresh process, so both start with an empty word
cache; the in-memory figure times only the encode call, the tool's figure the
whole command (start-up, reading, decoding, writing). --copies N runs over N
copies of the corpus, so that the tool's fixed start-up (imports, vocabulary,
about half a second) weighs as it would on a large corpus. Prints the medians (the
ratio as the median of each round's tool/in-memory pair).
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

IN_MEMORY = """
import sys, time
from quillstem_tools.reader import Reader, find_inputs
from quillstem_tools.vocab import load_tokenizer
texts = list(Reader(find_inputs([sys.argv[1]]), sys.argv[3]))
n_bytes = sum(len(t.encode()) for t in texts)
tok = load_tokenizer(sys.argv[2])
t = time.perf_counter()
tok.encode_ids_batch(texts)
print(n_bytes, time.perf_counter() - t)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("corpus", nargs="?", default=str(ROOT / "build" / "corpus" / "fortunes"))
    ap.add_argument("--vocab", default=str(ROOT / "data" / "default_vocab.json"))
    ap.add_argument("--split", default="blank")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--copies", type=int, default=4)
    args = ap.parse_args()
    memory, tool = [], []
    with tempfile.TemporaryDirectory() as tmp:
        if args.copies > 1:
            import shutil
            for k in range(args.copies):
                shutil.copytree(args.corpus, f"{tmp}/corpus/copy{k}")
            args.corpus = f"{tmp}/corpus"
        for _ in range(args.rounds):
            out = subprocess.run([sys.executable, "-c", IN_MEMORY, args.corpus, args.vocab, args.split],
                                 capture_output=True, text=True, check=True).stdout.split()
            n_bytes, secs = int(out[0]), float(out[1])
            memory.append(n_bytes / secs / 1e6)
            t = time.perf_counter()
            subprocess.run([sys.executable, "-m", "quillstem_tools", "encode", args.corpus, "--vocab", args.vocab,
                            "--split", args.split, "--output", f"{tmp}/t", "-q"], check=True)
            tool.append(n_bytes / (time.perf_counter() - t) / 1e6)
    m, t = statistics.median(memory), statistics.median(tool)
    ratio = statistics.median(b / a for a, b in zip(memory, tool))  # paired: each round's two runs
    print(f"corpus {args.corpus}: {n_bytes / 1e6:.1f} MB of text, median of {args.rounds} fresh processes")
    print(f"  encode_ids_batch, texts in memory      {m:7.1f} MB/s")
    print(f"  quillstem-tools encode, files to disk  {t:7.1f} MB/s  ({ratio:.0%} of the in-memory figure, median of the rounds' ratios)")


if __name__ == "__main__":
    main()
