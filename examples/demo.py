"""Encode text with a FastTokenizer and show the tokens, the ids and the throughput.

    python examples/demo.py                  # a short built-in multilingual sample
    python examples/demo.py FILE             # the text of FILE (UTF-8)
    python examples/demo.py -                # the text read from standard input
    python examples/demo.py --vocab V.json   # another vocabulary file

The vocabulary is data/default_vocab.json when that file exists (a JSON array
of [token, log_p, id] entries, as examples/train_unigram.py writes it).
Without it a small vocabulary is mined from the input itself, so the demo
runs on a fresh checkout too.
"""
import argparse
import collections
import itertools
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

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_VOCAB = ROOT / "data" / "default_vocab.json"
TARGET_BYTES = 1_000_000  # timing runs over about this much text: the input repeated, or its start
SHOW_LINES = 3
SHOW_TOKENS = 24


class DemoError(Exception):
    """A problem with the user's input or vocabulary file, reported in one line."""


def load_json_vocab(path):
    """[[token, log_p, id], ...] as the (token, log_p, id) tuples FastTokenizer takes."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise DemoError(f"cannot read vocabulary {path}: {e}") from None
    if not isinstance(data, list):
        raise DemoError(f"{path}: expected a JSON array of [token, log_p, id] entries")
    vocab = []
    for i, entry in enumerate(data):
        if not (isinstance(entry, list) and len(entry) == 3 and isinstance(entry[0], str)
                and isinstance(entry[1], (int, float)) and not isinstance(entry[1], bool)
                and isinstance(entry[2], int) and not isinstance(entry[2], bool)):
            raise DemoError(f"{path}: entry {i} is not [token, log_p, id]: {entry!r:.80}")
        if not 0 <= entry[2] <= 0xFFFFFFFF:
            raise DemoError(f"{path}: entry {i} has an id outside 0 to 4294967295: {entry[2]}")
        vocab.append((entry[0], float(entry[1]), entry[2]))
    return vocab


def mine_vocab(text, n_pieces=600, max_len=6):
    """A unigram vocabulary from the text alone: every character, the runs of
    up to `max_len` grapheme clusters of its pre-tokens that cover the most
    text (count times length), and the 256 byte tokens; each piece is scored
    by the log of its relative frequency."""
    words = collections.Counter(qc.fast_pre_tokenize(qc.fast_normalize(text)))
    grams = qc.fast_mine_ngrams(dict(words), max_len)
    # Single code points, not clusters: every character needs a piece of its own.
    char_counts = collections.Counter()
    for word, k in words.items():
        for c in word:
            char_counts[c] += k
    chars = sorted(char_counts.items(), key=lambda ck: (-ck[1], ck[0]))
    longer = sorted(((g, k) for g, k in grams.items() if len(g) > 1), key=lambda gk: (-gk[1] * len(gk[0]), gk[0]))
    pieces = chars + longer[:n_pieces]
    total = sum(k for _, k in pieces)
    vocab = [(g, math.log(k / total)) for g, k in pieces]
    floor = min((score for _, score in vocab), default=-10.0) - 1.0
    vocab += [(f"<0x{b:02X}>", floor) for b in range(256)]
    return [(tok, score, i) for i, (tok, score) in enumerate(vocab)]


def shown_path(path):
    """A path relative to the checkout when it lies inside it."""
    try:
        return str(path.resolve().relative_to(ROOT))
    except ValueError:
        return str(path)


def read_input(arg):
    if arg is None:
        return SAMPLE, "built-in sample"
    try:
        if arg == "-":
            return sys.stdin.buffer.read().decode("utf-8"), "standard input"
        return Path(arg).read_bytes().decode("utf-8"), arg
    except OSError as e:
        raise DemoError(f"cannot read {arg}: {e.strerror}") from None
    except UnicodeDecodeError as e:
        raise DemoError(f"{arg}: not UTF-8 text ({e.reason} at byte {e.start})") from None


def split_texts(text, limit=8192):
    """The lines of the text, very long lines cut into slices: the texts of a batch."""
    out = []
    for line in text.splitlines(keepends=True):
        out.extend(line[i:i + limit] for i in range(0, len(line), limit))
    return out


def shorten(items, n=SHOW_TOKENS):
    shown = ", ".join(repr(x) if isinstance(x, str) else str(x) for x in items[:n])
    return f"[{shown}{', ...' if len(items) > n else ''}]"


def show_line(tok, number, line):
    print(f"line {number}: {line[:72]!r}{' ...' if len(line) > 72 else ''}")
    tokens = tok.encode(line)
    print(f"  tokens ({len(tokens)}): {shorten(tokens)}")
    try:
        ids = tok.encode_ids(line)
        print(f"  ids    ({len(ids)}): {shorten(ids)}")
    except ValueError as e:  # a byte token that the vocabulary holds no id for
        print(f"  ids: {e}")


def timing_batch(texts, target=TARGET_BYTES):
    """Texts in input order, from the start again when they run out, until
    about `target` bytes: a small input is repeated, a big one is cut short."""
    batch, n_bytes = [], 0
    for text in itertools.cycle(texts):
        batch.append(text)
        n_bytes += len(text.encode())
        if n_bytes >= target:
            return batch, n_bytes


def measure(label, run, n_bytes, n_tokens):
    run()  # fill the word cache first: this measures the steady state
    start = time.perf_counter()
    run()
    secs = max(time.perf_counter() - start, 1e-9)
    print(f"  {label:<28} {n_bytes / secs / 1e6:8.2f} MB/s {n_tokens / secs:14,.0f} tokens/s")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input", nargs="?", help="a UTF-8 text file, or - for standard input")
    ap.add_argument("--vocab", metavar="PATH", type=Path,
                    help=f"vocabulary JSON (default: {shown_path(DEFAULT_VOCAB)} if present)")
    args = ap.parse_args(argv)

    try:
        text, source = read_input(args.input)
        texts = split_texts(text)
        if not texts:
            print(f"{source}: nothing to encode")
            return 0
        start = time.perf_counter()
        if args.vocab is not None:
            vocab, vocab_source = load_json_vocab(args.vocab), str(args.vocab)
        elif DEFAULT_VOCAB.exists():
            vocab, vocab_source = load_json_vocab(DEFAULT_VOCAB), shown_path(DEFAULT_VOCAB)
        else:
            vocab, vocab_source = mine_vocab(text), f"mined from the input, no {shown_path(DEFAULT_VOCAB)}"
        try:
            tok = qc.FastTokenizer(vocab)
        except ValueError as e:
            raise DemoError(f"{vocab_source}: {e}") from None
        load_secs = time.perf_counter() - start
    except DemoError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1

    n_bytes = len(text.encode())
    print(f"input: {source}, {n_bytes:,} bytes, {len(text):,} characters, {len(texts):,} line{'s' if len(texts) != 1 else ''}")
    print(f"vocabulary: {len(vocab):,} tokens ({vocab_source}; ready in {load_secs:.2f} s)")
    shown = [(i, t.rstrip("\r\n")) for i, t in enumerate(texts, 1) if t.strip()][:SHOW_LINES]
    for number, line in shown:
        show_line(tok, number, line)

    batch, batch_bytes = timing_batch(texts)
    n_tokens = sum(map(len, tok.encode_batch(batch)))
    print(f"throughput over {batch_bytes / 1e6:.2f} MB ({len(batch):,} texts, {n_tokens:,} tokens):")
    measure("encode_batch (worker pool)", lambda: tok.encode_batch(batch), batch_bytes, n_tokens)
    measure("encode (one text at a time)", lambda: [tok.encode(t) for t in batch], batch_bytes, n_tokens)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # output piped into head and the like: stop quietly
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
