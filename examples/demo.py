"""Main job: encode text with a FastTokenizer and report what it costs.

    python examples/demo.py            # a short built-in multilingual sample
    python examples/demo.py FILE       # the text of FILE (UTF-8)
    python examples/demo.py -          # the text read from standard input

The vocabulary is data/default_vocab.json ([[token, score, id], ...]) when
that file exists; otherwise a small one is built here from the text itself:
its characters, the 256 byte tokens and its most frequent substrings.
"""
import argparse
import collections
import json
import math
import os
import sys
import time
from pathlib import Path

import quillstem_core as qc

SAMPLE = """\
The quick brown fox jumps over the lazy dog; tokenizers split words into subwords.
Der schnelle braune Fuchs springt über den faulen Hund.
Le renard brun rapide saute par-dessus le chien paresseux, déjà vu !
Быстрая коричневая лиса перепрыгивает через ленивую собаку.
Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο.
敏捷的棕色狐狸跳过了懒狗。素早い茶色の狐がのろまな犬を飛び越える。
빠른 갈색 여우가 게으른 개를 뛰어넘는다.
الثعلب البني السريع يقفز فوق الكلب الكسول.
तेज़ भूरी लोमड़ी आलसी कुत्ते के ऊपर कूदती है।
Emoji 👍🏽 and code: x = 0x1F + 1234567; mail me@example.org #unigram
"""

DEFAULT_VOCAB = Path(__file__).resolve().parent.parent / "data" / "default_vocab.json"
TARGET_BYTES = 1_000_000
SHOW = 40  # tokens and ids shown


def load_json_vocab(path):
    with open(path, encoding="utf-8") as f:
        return [(str(tok), float(score), int(tid)) for tok, score, tid in json.load(f)]


def build_vocab(text, n_substrings=400, max_len=6):
    """Characters, byte tokens and frequent substrings of the pre-tokens, scored by frequency."""
    words = qc.fast_pre_tokenize(qc.fast_normalize(text))
    chars = collections.Counter(c for w in words for c in w)
    subs = collections.Counter()
    for w in words:
        for i in range(len(w)):
            for n in range(2, min(max_len, len(w) - i) + 1):
                subs[w[i:i + n]] += 1
    total = sum(chars.values()) + sum(subs.values()) or 1
    vocab = [(c, math.log(k / total), 0) for c, k in chars.most_common()]
    # Repeated substrings only; longer ones get a small bonus so words merge.
    frequent = [(s, k) for s, k in subs.most_common() if k > 1][:n_substrings]
    vocab += [(s, math.log(k / total) + 0.5 * len(s), 0) for s, k in frequent]
    vocab += [(f"<0x{b:02X}>", -20.0, 0) for b in range(256)]
    return [(tok, score, i) for i, (tok, score, _) in enumerate(vocab)]


def split_texts(text, limit=8192):
    """Lines, with very long lines cut into slices, as the texts of a batch."""
    out = []
    for line in text.splitlines(keepends=True):
        out.extend(line[i:i + limit] for i in range(0, len(line), limit))
    return out or [text]


def shorten(items, n=SHOW):
    shown = ", ".join(repr(x) if isinstance(x, str) else str(x) for x in items[:n])
    return f"[{shown}{', ...' if len(items) > n else ''}]"


def measure(label, run, n_bytes, n_tokens):
    run()  # warm the word cache
    start = time.perf_counter()
    run()
    secs = max(time.perf_counter() - start, 1e-9)
    print(f"  {label:<28} {n_bytes / secs / 1e6:8.2f} MB/s {n_tokens / secs:12,.0f} tokens/s")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input", nargs="?", help="a UTF-8 text file, or - for standard input")
    args = ap.parse_args(argv)

    if args.input == "-":
        text, source = sys.stdin.read(), "standard input"
    elif args.input:
        text, source = Path(args.input).read_text(encoding="utf-8"), args.input
    else:
        text, source = SAMPLE, "built-in sample"
    if not text:
        print("nothing to encode")
        return 0

    if DEFAULT_VOCAB.exists():
        vocab, vocab_source = load_json_vocab(DEFAULT_VOCAB), os.path.relpath(DEFAULT_VOCAB)
    else:
        vocab, vocab_source = build_vocab(text), "built from the input"
    tok = qc.FastTokenizer(vocab)

    first = split_texts(text)[0].rstrip("\n")
    print(f"input: {source}, {len(text.encode()):,} bytes, {len(text):,} characters")
    print(f"vocabulary: {len(vocab):,} tokens ({vocab_source})")
    print(f"first line: {first[:100]!r}")
    tokens = tok.encode(first)
    print(f"tokens ({len(tokens)}): {shorten(tokens)}")
    try:
        ids = tok.encode_ids(first)
        print(f"ids    ({len(ids)}): {shorten(ids)}")
    except ValueError as e:  # a byte token the vocabulary does not hold
        print(f"ids: {e}")

    texts = split_texts(text)
    n_bytes = len(text.encode())
    repeat = max(1, -(-TARGET_BYTES // n_bytes))
    texts *= repeat
    n_bytes *= repeat
    n_tokens = sum(len(t) for t in tok.encode_batch(texts))
    print(f"throughput over {n_bytes / 1e6:.2f} MB ({len(texts):,} texts, {n_tokens:,} tokens, warm cache):")
    measure("encode_batch (worker pool)", lambda: tok.encode_batch(texts), n_bytes, n_tokens)
    measure("encode (one text at a time)", lambda: [tok.encode(t) for t in texts], n_bytes, n_tokens)
    return 0


if __name__ == "__main__":
    sys.exit(main())
