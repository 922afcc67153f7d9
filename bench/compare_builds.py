#!/usr/bin/env python3
"""Two builds of the module side by side: did a change make encoding slower?

    python bench/compare_builds.py BUILD_A BUILD_B [--mb 4] [--rounds 5]

Each build directory holds quillstem_core.abi3.so and libquillstem.so (for
example build/bench from `make bench`, and a Release build of another commit).
Every measurement runs in a fresh child process that imports the module from
one build; the builds alternate round by round, so that a machine shared with
other work slows both alike. Medians of the rounds, and B's time over A's.

The work, over the fortune corpus (build/corpus, scripts/bench_corpus.sh) as
8 KB documents, with the default vocabulary:
  encode_ids cold / warm   FastTokenizer.encode_ids per document, fresh
                           tokenizer (cold), then a second pass (warm)
  encode warm              FastTokenizer.encode (token strings)
  encode_ids_batch warm    all documents in one call (the worker pool)
  native_ids warm          fast_encode_text_native_ids per document (those its
                           gate accepts)
  text_batch warm          fast_encode_text_batch, all documents in one call
  c encode warm            quillstem_encode through ctypes per document
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VOCAB = os.path.join(ROOT, "data", "default_vocab.json")
CASES = ["encode_ids cold", "encode_ids warm", "encode warm", "encode_ids_batch warm",
         "native_ids warm", "text_batch warm", "c encode warm"]


def documents(corpus: str, mb: float, size: int = 8192) -> list[str]:
    with open(os.path.join(corpus, "multilingual.txt"), encoding="utf-8") as f:
        text = f.read(int(mb * 1_000_000))
    docs, start = [], 0
    while start < len(text):
        end = text.find("\n", start + size)
        end = len(text) if end < 0 else end + 1
        docs.append(text[start:end])
        start = end
    return docs


def timed(fn) -> float:
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def worker(build: str, corpus: str, mb: float) -> dict[str, float]:
    sys.path.insert(0, build)
    import quillstem_core as qc

    docs = documents(corpus, mb)
    with open(VOCAB, encoding="utf-8") as f:
        vocab_json = f.read()
    vocab = [(t, float(s), int(i)) for t, s, i in json.loads(vocab_json)]
    out: dict[str, float] = {}

    tok = qc.FastTokenizer(vocab)
    out["encode_ids cold"] = timed(lambda: [tok.encode_ids(d) for d in docs])
    out["encode_ids warm"] = timed(lambda: [tok.encode_ids(d) for d in docs])
    out["encode warm"] = timed(lambda: [tok.encode(d) for d in docs])
    tok.encode_ids_batch(docs)
    out["encode_ids_batch warm"] = timed(lambda: tok.encode_ids_batch(docs))

    trie = qc.FastPrefixTrie()
    for t, s, i in vocab:
        trie.insert(t, s, i)
    gated = []  # the documents the fused encoder's gate lets through (the same in both builds)
    for d in docs:
        try:
            qc.fast_encode_text_native_ids(d, trie)
            gated.append(d)
        except ValueError:
            pass
    out["native_ids warm"] = timed(lambda: [qc.fast_encode_text_native_ids(d, trie) for d in gated])
    qc.fast_encode_text_batch(docs, trie)
    out["text_batch warm"] = timed(lambda: qc.fast_encode_text_batch(docs, trie))

    lib = ctypes.CDLL(os.path.join(build, "libquillstem.so"))
    lib.quillstem_create.restype = ctypes.c_void_p
    lib.quillstem_create.argtypes = [ctypes.c_char_p]
    lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.POINTER(ctypes.c_uint32)),
                                     ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_free_tokens.argtypes = [ctypes.POINTER(ctypes.c_uint32), ctypes.c_size_t]
    lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
    handle = lib.quillstem_create(vocab_json.encode("utf-8"))
    raw = [d.encode("utf-8") for d in docs]
    ids, count = ctypes.POINTER(ctypes.c_uint32)(), ctypes.c_size_t()

    def c_pass() -> None:
        for b in raw:
            if lib.quillstem_encode(handle, b, len(b), ctypes.byref(ids), ctypes.byref(count)) != 0:
                raise RuntimeError("quillstem_encode failed")
            lib.quillstem_free_tokens(ids, count)

    c_pass()
    out["c encode warm"] = timed(c_pass)
    lib.quillstem_destroy(handle)
    out["_mb"] = sum(len(b) for b in raw) / 1e6
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_a")
    ap.add_argument("build_b")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "corpus"))
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.corpus, args.mb)))
        return
    builds = {"A": os.path.abspath(args.build_a), "B": os.path.abspath(args.build_b)}
    times: dict[str, dict[str, list[float]]] = {k: {c: [] for c in CASES} for k in builds}
    mb = 0.0
    for r in range(args.rounds):
        for key in ("AB" if r % 2 == 0 else "BA"):
            res = json.loads(subprocess.run(
                [sys.executable, __file__, "--worker", builds[key], "--corpus", args.corpus, "--mb", str(args.mb),
                 "-", "-"], check=True, capture_output=True, text=True).stdout)
            mb = res.pop("_mb")
            for c in CASES:
                times[key][c].append(res[c])
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
    print(f"A = {builds['A']}\nB = {builds['B']}\n{mb:.1f} MB, {args.rounds} rounds, medians\n")
    print(f"| work | A MB/s | B MB/s | B / A |\n|---|---:|---:|---:|")
    for c in CASES:
        a, b = statistics.median(times["A"][c]), statistics.median(times["B"][c])
        print(f"| {c} | {mb / a:.1f} | {mb / b:.1f} | {a / b:.2f} |")


if __name__ == "__main__":
    main()
