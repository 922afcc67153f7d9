"""Workload for profiling the warm-cache single-thread path
(FastTokenizer.encode_ids): fills the word cache with one untimed pass, then
encodes the same texts text by text. Run under a profiler, for example

    valgrind --tool=callgrind --toggle-collect='*tok_encode_ids*' \\
        python bench/profile_encode.py --build build/bench --part english --mb 0.5

(bench/profile.sh does this and prints the hottest functions).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(common.ROOT, "build", "bench"))
    ap.add_argument("--corpus", default=os.path.join(common.ROOT, "build", "corpus"))
    ap.add_argument("--part", default="english")
    ap.add_argument("--mb", type=float, default=0.5)
    ap.add_argument("--passes", type=int, default=2)
    ap.add_argument("--vocab", default=None)
    a = ap.parse_args()
    sys.path.insert(0, os.path.abspath(a.build))
    import quillstem_core

    vpath = a.vocab
    if vpath is None:
        vpath = os.path.join(common.ROOT, "data", "default_vocab.json")
        if not os.path.exists(vpath):
            vpath = os.path.join(a.build, "standin_8k.json")
    vocab = [tuple(e) for e in common.load_vocab(vpath)]
    texts = common.take_mb(common.read_records(os.path.join(a.corpus, a.part + ".txt")), a.mb)
    tok = quillstem_core.FastTokenizer(vocab)
    # Warm the cache through another entry point, twice: a word's compact
    # per-thread copy is made on its second sighting.
    tok.encode_ids_batch(texts)
    tok.encode_ids_batch(texts)
    enc = tok.encode_ids
    t0 = time.perf_counter()
    n = 0
    for _ in range(a.passes):
        for t in texts:
            n += len(enc(t))
    dt = time.perf_counter() - t0
    nbytes = sum(len(t.encode("utf-8")) for t in texts) * a.passes
    print(f"{nbytes / dt / 1e6:.2f} MB/s, {n} tokens, vocabulary {vpath}", file=sys.stderr)


if __name__ == "__main__":
    main()
