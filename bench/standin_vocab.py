"""A stand-in unigram vocabulary built from corpus counts, for benchmarking
when no trained vocabulary is at hand.

Pieces: "<|unk|>", the 256 byte tokens, every character seen at least twice,
then the most frequent substrings of pre-tokenized words (ranked by
count x (length - 1), the characters they would save). Scores are log
relative frequencies. Output: JSON [[token, score, id], ...] with ids 0..n-1.

    python bench/standin_vocab.py CORPUS.txt OUT.json --vocab-size 8000
"""

from __future__ import annotations

import argparse
import collections
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def build(records: list[str], vocab_size: int, max_len: int = 12) -> list[list]:
    import regex

    pat = regex.compile(common.full_pattern())
    words: collections.Counter[str] = collections.Counter()
    for r in records:
        words.update(pat.findall(common.normalize(r)))
    chars: collections.Counter[str] = collections.Counter()
    subs: collections.Counter[str] = collections.Counter()
    for w, n in words.items():
        for c in w:
            chars[c] += n
        for i in range(len(w)):
            for j in range(i + 2, min(len(w), i + max_len) + 1):
                subs[w[i:j]] += n
    byte_tokens = [f"<0x{b:02X}>" for b in range(256)]
    pieces = [c for c, n in chars.most_common() if n >= 2 and not c.isspace()]
    room = vocab_size - 1 - len(byte_tokens) - len(pieces)
    if room < 0:
        pieces = pieces[: vocab_size - 1 - len(byte_tokens)]
        room = 0
    ranked = sorted(((n * (len(s) - 1), s) for s, n in subs.items() if n >= 2), reverse=True)
    pieces += [s for _, s in ranked[:room]]
    counts = {p: (chars[p] if len(p) == 1 else subs[p]) for p in pieces}
    total = sum(counts.values())
    scored = sorted(((math.log(counts[p] / total), p) for p in pieces), reverse=True)
    floor = scored[-1][0] if scored else -10.0
    vocab = [[common.UNK, floor - 10.0, 0]]
    vocab += [[t, floor - 5.0, 1 + i] for i, t in enumerate(byte_tokens)]
    vocab += [[p, s, len(vocab) + i] for i, (s, p) in enumerate(scored)]
    return vocab


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("corpus")
    ap.add_argument("out")
    ap.add_argument("--vocab-size", type=int, default=8000)
    ap.add_argument("--sample-mb", type=float, default=3.0)
    a = ap.parse_args()
    records = common.take_mb(common.read_records(a.corpus), a.sample_mb)
    vocab = build(records, a.vocab_size)
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    print(f"{a.out}: {len(vocab)} tokens")


if __name__ == "__main__":
    main()
