"""Decode throughput with and without the word cache.

Builds a character-level plus frequent-substring vocabulary from system text
(the license texts under /usr/share/common-licenses, or generated words when
they are missing), splits the text into words and decodes them:

  * single calls: one fast_viterbi_decode per word;
  * batches: fast_encode_ids_batch over all words at once;

each cached (max_edges_per_node=None, warm cache) and uncached (a bound large
enough to change nothing, which bypasses the cache). Prints words/s.

Run: PYTHONPATH=build/<dir> python3 bench/bench_decode.py
"""
import collections
import math
import glob
import random
import time

import quillstem_core as qc

MAX_WORDS = 200_000


def load_text():
    parts = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        try:
            with open(path, encoding="utf-8") as f:
                parts.append(f.read())
        except (OSError, UnicodeDecodeError):
            pass
    text = "\n".join(parts)
    if len(text) < 10_000:
        rng = random.Random(1)
        syll = ["ka", "lo", "mi", "ne", "ru", "sta", "ver", "ion", "é", "ün"]
        text = " ".join("".join(rng.choice(syll) for _ in range(rng.randint(1, 4))) for _ in range(100_000))
    return text


def build_vocab(words):
    counts = collections.Counter()
    for w in set(words):
        for n in range(2, 6):
            for i in range(len(w) - n + 1):
                counts[w[i:i + n]] += 1
    chars = sorted({c for w in words for c in w})
    t = qc.FastPrefixTrie()
    tid = 0
    for c in chars:
        t.insert(c, -8.0, tid)
        tid += 1
    total = sum(counts.values())
    for sub, c in counts.most_common(8000):
        t.insert(sub, -max(1.0, -math.log(c / total)), tid)
        tid += 1
    for b in range(256):
        t.insert(f"<0x{b:02X}>", -12.0, tid)
        tid += 1
    return t, tid


def rate(fn, n_words, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return n_words / best


def main():
    text = load_text()
    words = ("\u2581" + w for w in text.split())
    words = [w for _, w in zip(range(MAX_WORDS), words)]
    trie, vocab_size = build_vocab(words)
    distinct = len(set(words))
    big = 1 << 20  # prunes nothing, but keeps the cache out of it

    def single(bound):
        def run():
            for w in words:
                qc.fast_viterbi_decode(w, trie, True, bound)
        return run

    def batch(bound):
        return lambda: qc.fast_encode_ids_batch(words, trie, True, bound)

    qc.fast_encode_ids_batch(words, trie, True)  # warm the cache
    rows = [
        ("single calls, cached", rate(single(None), len(words))),
        ("single calls, uncached", rate(single(big), len(words))),
        ("batch ids, cached", rate(batch(None), len(words))),
        ("batch ids, uncached", rate(batch(big), len(words))),
    ]
    print(f"{len(words)} words ({distinct} distinct), vocabulary {vocab_size} tokens, "
          f"cache {trie.seg_cache_len()} entries")
    print(f"{'mode':<26}{'words/s':>14}")
    for name, r in rows:
        print(f"{name:<26}{r:>14,.0f}")


if __name__ == "__main__":
    main()
