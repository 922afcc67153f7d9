"""Word-cache cost: encode throughput with a cold and a warm cache, and the
resident memory a cache full of hostile words takes.

    python bench/bench_cache.py [--module-dir DIR] [--reps 3] [--mb 8]

Each measurement runs in a fresh process (a thread's table of word copies
outlives a tokenizer), over two corpora cut into 8 KB documents: the fortune
files (`fortunes` package) and generated text of many distinct words in
several scripts (far more words than the cache holds). For each: one
`encode_ids` call per document on a fresh tokenizer (cold), the same again
(warm), and the same two passes through `encode_ids_batch` on every core.
Then the memory one cached word costs when it is about 1 KB of byte-fallback
CJK text (rare four-byte characters outside every vocabulary), through a
`FastTokenizer` batch and through a `FastPrefixTrie`.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

FORTUNES = "/usr/share/games/fortunes"
DOC_BYTES = 8192


def documents(text: str) -> list[str]:
    docs, cur, size = [], [], 0
    for line in text.splitlines(keepends=True):
        cur.append(line)
        size += len(line.encode("utf-8"))
        if size >= DOC_BYTES:
            docs.append("".join(cur))
            cur, size = [], 0
    if cur:
        docs.append("".join(cur))
    return docs


def fortune_corpus(mb: float) -> list[str]:
    parts = []
    for name in sorted(os.listdir(FORTUNES)):
        path = os.path.join(FORTUNES, name)
        if name.endswith(".dat") or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            parts.append(f.read().replace("\n%\n", "\n\n"))
    text = "".join(parts)
    data = text.encode("utf-8")[: int(mb * 1_000_000)].decode("utf-8", "ignore")
    return documents(data)


SYLLABLES = [c + v for c in "bcdfghjklmnprstvwz" for v in "aeiou"] + ["th", "st", "er", "in", "on", "an"]

SCRIPTS = [
    "абвгдежзийклмнопрстуфхцчшщыэюя",
    "αβγδεζηθικλμνξοπρστυφχψω",
    "".join(map(chr, range(0x4E00, 0x4E00 + 600))),
    "".join(map(chr, range(0xAC00, 0xAC00 + 300))),
    "".join(map(chr, range(0x0905, 0x0939))),
]


def distinct_corpus(mb: float) -> list[str]:
    rng = random.Random(7)
    limit = int(mb * 1_000_000)
    lines, size = [], 0
    while size < limit:
        words = []
        # Two lines in three of made-up Latin words (most of their pieces
        # are in the vocabulary), one in three in another script.
        if rng.randrange(3) != 0:
            for _ in range(rng.randint(6, 14)):
                words.append("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 5))))
        else:
            alphabet = SCRIPTS[rng.randrange(len(SCRIPTS))]
            for _ in range(rng.randint(6, 14)):
                n = rng.randint(2, 5) if ord(alphabet[0]) > 0x3000 else rng.randint(3, 11)
                words.append("".join(rng.choice(alphabet) for _ in range(n)))
        line = " ".join(words) + ".\n"
        lines.append(line)
        size += len(line.encode("utf-8"))
    return documents("".join(lines))


def hostile_words(first: int, count: int, prefix: str = "") -> list[str]:
    """Words of 255 CJK Extension B characters (1,020 bytes, 1,023 with the
    metaspace in front), every character four byte tokens."""
    rng = random.Random(first)
    return [prefix + "".join(chr(rng.randrange(0x20000, 0x2A6D0)) for _ in range(255)) for _ in range(count)]


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load_module(module_dir: str | None):
    if module_dir:
        sys.path.insert(0, module_dir)
    import quillstem_core

    return quillstem_core


def vocab():
    return [tuple(e) for e in common.load_vocab(os.path.join(common.ROOT, "data", "default_vocab.json"))]


def worker(args) -> dict:
    qc = load_module(args.module_dir)
    if args.case.startswith("hostile"):
        # Words are made a hundred at a time and dropped after encoding, so
        # that the UTF-8 form a str keeps once asked for it is not counted.
        if args.case == "hostile-tokenizer":
            tok = qc.FastTokenizer(vocab())
            encode, prefix = tok.encode_ids_batch, ""
        else:
            tok = qc.FastPrefixTrie()
            for tok_text, score, tid in vocab():
                tok.insert(tok_text, score, tid)
            encode, prefix = (lambda texts: qc.fast_encode_ids_batch(texts, tok, True)), "\u2581"
        encode(hostile_words(0, 100, prefix))
        base = rss_bytes()
        for i in range(0, args.words, 100):
            encode(hostile_words(i, 100, prefix))
        cached = tok.seg_cache_len() if args.case == "hostile-trie" else args.words
        return {"bytes_per_word": (rss_bytes() - base) / args.words, "cached": cached}
    docs = fortune_corpus(args.mb) if args.case.startswith("fortune") else distinct_corpus(args.mb)
    nbytes = sum(len(d.encode("utf-8")) for d in docs)
    tok = qc.FastTokenizer(vocab())
    rates, cpu_rates = [], []
    for _ in range(2):
        t0, c0 = time.perf_counter(), time.process_time()
        if args.case.endswith("batch"):
            tok.encode_ids_batch(docs)
        else:
            enc = tok.encode_ids
            for d in docs:
                enc(d)
        rates.append(nbytes / (time.perf_counter() - t0) / 1e6)
        cpu_rates.append(nbytes / (time.process_time() - c0) / 1e6)
    return {"cold": rates[0], "warm": rates[1], "cold_cpu": cpu_rates[0], "warm_cpu": cpu_rates[1],
            "mb": nbytes / 1e6, "rss_mb": rss_bytes() / 2**20}


def run_worker(argv: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__, "--worker", *argv], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", default=None, help="directory holding the quillstem_core module to measure")
    ap.add_argument("--mb", type=float, default=8.0, help="megabytes of each corpus")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--words", type=int, default=20000, help="hostile words")
    ap.add_argument("--skip-hostile", action="store_true")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--case", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        print(json.dumps(worker(a)))
        return
    common_args = ["--mb", str(a.mb), "--words", str(a.words)]
    if a.module_dir:
        common_args += ["--module-dir", a.module_dir]
    # Wall-clock rates, and rates per second of CPU time (all threads), which
    # other load on the machine disturbs less.
    print(f"{'case':<18}{'cold MB/s':>12}{'warm MB/s':>12}{'cold MB/cpu-s':>15}{'warm MB/cpu-s':>15}{'RSS MB':>9}")
    for case in ["fortune", "fortune-batch", "distinct", "distinct-batch"]:
        runs = [run_worker(common_args + ["--case", case]) for _ in range(a.reps)]
        med = {k: statistics.median(r[k] for r in runs) for k in ("cold", "warm", "cold_cpu", "warm_cpu", "rss_mb")}
        print(f"{case:<18}{med['cold']:>12.2f}{med['warm']:>12.2f}{med['cold_cpu']:>15.2f}{med['warm_cpu']:>15.2f}"
              f"{med['rss_mb']:>9.0f}   ({runs[0]['mb']:.1f} MB)", flush=True)
    if not a.skip_hostile:
        tok = run_worker(common_args + ["--case", "hostile-tokenizer"])
        trie = run_worker(common_args + ["--case", "hostile-trie"])
        print(f"hostile ~1 KB byte-token words, {a.words}: {tok['bytes_per_word'] / 1024:.1f} KB each "
              f"(FastTokenizer batch), {trie['bytes_per_word'] / 1024:.1f} KB each (FastPrefixTrie, "
              f"{trie['cached']} cached)")


if __name__ == "__main__":
    main()
