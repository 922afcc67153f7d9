#!/usr/bin/env python3
"""Two builds of the module side by side: did a change make encoding slower?

    python bench/compare_builds.py BUILD_A BUILD_B [--mb 4] [--rounds 5] [--large] [--vocab V]

Each build directory holds quillstem_core.abi3.so and libquillstem.so (for
example build/bench from `make bench`, and a Release build of another commit).
Every measurement runs in a fresh child process that imports the module from
one build; the builds alternate round by round, so that a machine shared with
other work slows both alike. Medians of the rounds, and B's time over A's.

The work, over the fortune corpus (build/corpus, scripts/bench_corpus.sh) as
8 KB documents, or with --large over the documents of the large corpus
(build/corpus_large, scripts/bench_large_corpus.sh), with the default
vocabulary or the one --vocab names (a JSON list of [token, score, id]):
  encode_ids cold / warm   FastTokenizer.encode_ids per document, fresh
                           tokenizer (cold), then a second pass (warm)
  encode warm              FastTokenizer.encode (token strings)
  encode_ids_batch cold    all documents in one call (the worker pool, all
                           cores), fresh tokenizer
  encode_ids_batch warm    the same call again
  native_ids warm          fast_encode_text_native_ids per document (those its
                           gate accepts)
  text_batch warm          fast_encode_text_batch, all documents in one call
  c encode cold / warm     quillstem_encode through ctypes per document,
                           fresh handle, then a second pass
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
CASES = ["encode_ids cold", "encode_ids warm", "encode warm", "encode_ids_batch cold", "encode_ids_batch warm",
         "native_ids warm", "text_batch warm", "c encode cold", "c encode warm"]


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


def large_documents(corpus: str, mb: float) -> list[str]:
    docs, size = [], 0
    with open(os.path.join(corpus, "manifest.json"), encoding="utf-8") as f:
        names = json.load(f)["files"]
    for name in names:
        with open(os.path.join(corpus, name), encoding="utf-8") as f:
            for line in f:
                docs.append(json.loads(line)["text"])
                size += len(docs[-1].encode("utf-8"))
                if size >= mb * 1_000_000:
                    return docs
    return docs


CLOCK = time.perf_counter


def timed(fn) -> float:
    t = CLOCK()
    fn()
    return CLOCK() - t


def worker(build: str, corpus: str, mb: float, large: bool, vocab_path: str, quick: bool) -> dict[str, float]:
    sys.path.insert(0, build)
    import quillstem_core as qc

    docs = large_documents(corpus, mb) if large else documents(corpus, mb)
    with open(vocab_path, encoding="utf-8") as f:
        vocab_json = f.read()
    vocab = [(t, float(s), int(i)) for t, s, i in json.loads(vocab_json)]
    out: dict[str, float] = {}

    out["_mb"] = sum(len(d.encode("utf-8")) for d in docs) / 1e6
    tok = qc.FastTokenizer(vocab)
    out["encode_ids cold"] = timed(lambda: [tok.encode_ids(d) for d in docs])
    if quick:
        out["encode_ids warm"] = timed(lambda: [tok.encode_ids(d) for d in docs])
        return out
    out["encode_ids warm"] = timed(lambda: [tok.encode_ids(d) for d in docs])
    out["encode warm"] = timed(lambda: [tok.encode(d) for d in docs])
    tok = qc.FastTokenizer(vocab)
    out["encode_ids_batch cold"] = timed(lambda: tok.encode_ids_batch(docs))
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

    out["c encode cold"] = timed(c_pass)
    out["c encode warm"] = timed(c_pass)
    lib.quillstem_destroy(handle)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_a")
    ap.add_argument("build_b")
    ap.add_argument("--corpus", help="default: build/corpus, or build/corpus_large with --large")
    ap.add_argument("--large", action="store_true", help="the large corpus's documents")
    ap.add_argument("--vocab", default=VOCAB, help="a JSON list of [token, score, id]")
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="only encode_ids cold and warm")
    ap.add_argument("--cpu", action="store_true",
                    help="the process's CPU time instead of the wall clock (a machine busy with other work; "
                         "meaningless for the cases on all cores)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.corpus is None:
        args.corpus = os.path.join(ROOT, "build", "corpus_large" if args.large else "corpus")
    cases = CASES[:2] if args.quick else CASES
    if args.cpu:
        global CLOCK
        CLOCK = time.process_time
    if args.worker:
        print(json.dumps(worker(args.worker, args.corpus, args.mb, args.large, args.vocab, args.quick)))
        return
    builds = {"A": os.path.abspath(args.build_a), "B": os.path.abspath(args.build_b)}
    times: dict[str, dict[str, list[float]]] = {k: {c: [] for c in cases} for k in builds}
    mb = 0.0
    for r in range(args.rounds):
        for key in ("AB" if r % 2 == 0 else "BA"):
            res = json.loads(subprocess.run(
                [sys.executable, __file__, "--worker", builds[key], "--corpus", args.corpus, "--mb", str(args.mb),
                 "--vocab", args.vocab] + (["--large"] if args.large else []) + (["--quick"] if args.quick else [])
                + (["--cpu"] if args.cpu else [])
                + ["-", "-"], check=True, capture_output=True, text=True).stdout)
            mb = res.pop("_mb")
            for c in cases:
                times[key][c].append(res[c])
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
    print(f"A = {builds['A']}\nB = {builds['B']}\n{mb:.1f} MB, {args.rounds} rounds, medians\n")
    print(f"| work | A MB/s | B MB/s | B / A |\n|---|---:|---:|---:|")
    for c in cases:
        a, b = statistics.median(times["A"][c]), statistics.median(times["B"][c])
        print(f"| {c} | {mb / a:.1f} | {mb / b:.1f} | {a / b:.2f} |")


if __name__ == "__main__":
    main()
