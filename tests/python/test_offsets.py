"""FastTokenizer.encode_with_offsets: the tokens of encode with spans in the
original text, checked against fast_normalize_with_alignment (walked in
Python over the normalized text) and by slicing the input."""
import json
import pathlib
import random
import re

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINES = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
# NFKC at work (ligatures, full-width, composition, Hangul jamo), escapes, spaces of every kind
ALPHABET = ("ab Z.é\u0301e\ufb01\uff21\u2460\u1100\u1161\u11a8\u2581\ue000\ue001\u00a0\u3000\t\n"
            "日😀\U0001F1EB\U0001F1F7<|>\u0627\u0644")
BYTE_TOKEN = re.compile(r"<0x[0-9A-F]{2}>")


@pytest.fixture(scope="module")
def tok():
    vocab = [tuple(e) for e in json.loads((ROOT / "data" / "default_vocab.json").read_text(encoding="utf-8"))]
    return qc.FastTokenizer(vocab)


def random_texts(n, seed=3):
    rng = random.Random(seed)
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 30))) for _ in range(n)]


def expected_spans(tok, text, space_char="\u2581"):
    """Each token's characters in the normalized text, mapped through the alignment."""
    norm, align = qc.fast_normalize_with_alignment(text, space_char=space_char)
    spans, pos, byte_left = [], 0, 0
    for token in tok.encode(text):
        if BYTE_TOKEN.fullmatch(token):
            if byte_left == 0:  # the first byte of a character
                byte_left = len(norm[pos].encode("utf-8"))
                pos += 1
            byte_left -= 1
            chars = [pos - 1]
        else:
            assert byte_left == 0 and norm[pos:pos + len(token)] == token
            chars = range(pos, pos + len(token))
            pos += len(token)
        spans.append((min(align[c][0] for c in chars), max(align[c][1] for c in chars)))
    assert pos == len(norm) and byte_left == 0
    return spans


def check(tok, text):
    got = tok.encode_with_offsets(text)
    assert [t for t, _, _, _ in got] == tok.encode(text)
    assert [(s, e) for _, _, s, e in got] == expected_spans(tok, text)
    # every character of the input is in some token: the spans cover it without a gap
    if text:
        assert got[0][2] == 0 and got[-1][3] == len(text)
    for (_, _, s0, e0), (_, _, s1, e1) in zip(got, got[1:]):
        assert s0 <= s1 and e0 <= e1 and s1 <= e0
    assert all(0 <= s < e <= len(text) for _, _, s, e in got)
    return got


@pytest.mark.parametrize("texts", [LINES, random_texts(400)], ids=["multilingual", "random"])
def test_spans_follow_the_alignment(tok, texts):
    for text in texts:
        got = check(tok, text)
        ids = [i for _, i, _, _ in got]
        assert ids == tok.encode_ids(text)  # the default vocabulary has every byte token


def test_ascii_spans_slice_the_token_out_of_the_input(tok):
    rng = random.Random(11)
    printable = [chr(c) for c in range(32, 127)]
    for _ in range(300):
        text = "".join(rng.choice(printable) for _ in range(rng.randrange(60)))
        for token, _, start, end in check(tok, text):
            assert text[start:end] == token.replace("\u2581", " ")


@pytest.mark.parametrize("text, expected", [
    ("", []),
    ("e\u0301", [("é", 0, 2)]),  # composed: one character from two
    ("\ufb01", [("fi", 0, 1)]),  # a ligature: two characters from one
    ("a\u2581b", [("a", 0, 1)] + [(b, 1, 2) for b in ["<0xEE>", "<0x80>", "<0x80>", "<0xEE>", "<0x80>", "<0x81>"]]
     + [("b", 2, 3)]),  # the escape of a literal metaspace is that character's
])
def test_cases(tok, text, expected):
    got = [(t, s, e) for t, _, s, e in tok.encode_with_offsets(text)]
    if text == "\ufb01":
        assert all((s, e) == (0, 1) for _, s, e in got) and "".join(t for t, _, _ in got) == "fi"
    else:
        assert got == expected


def test_byte_tokens_share_their_characters_span():
    tok = qc.FastTokenizer([("a", -1.0, 1)])
    assert tok.encode_with_offsets("a😀a") == [
        ("a", 1, 0, 1), ("<0xF0>", None, 1, 2), ("<0x9F>", None, 1, 2), ("<0x98>", None, 1, 2),
        ("<0x80>", None, 1, 2), ("a", 1, 2, 3)]  # no id: the byte tokens are not in the vocabulary


def test_own_space_char():
    tok = qc.FastTokenizer([("a", -1.0, 1), ("_", -1.0, 2)], space_char="_")
    assert tok.encode_with_offsets("a a") == [("a", 1, 0, 1), ("_", 2, 1, 2), ("a", 1, 2, 3)]


@pytest.mark.parametrize("call, exc, message", [
    (lambda t: t.encode_with_offsets(5), TypeError, "not an instance of 'str'"),
    (lambda t: t.encode_with_offsets(b"a"), TypeError, "not an instance of 'str'"),
    (lambda t: t.encode_with_offsets("\ud800"), UnicodeEncodeError, "surrogate"),
    (lambda t: t.encode_with_offsets(), TypeError, "missing"),
    (lambda t: qc.FastTokenizer(space_char="\ue001").encode_with_offsets("a"), ValueError, "space_char conflicts"),
    (lambda t: qc.FastTokenizer(byte_fallback=False).encode_with_offsets("a"), ValueError, "lattice disconnected"),
])
def test_refusals(tok, call, exc, message):
    with pytest.raises(exc, match=message):
        call(tok)


# ---- linear time on hostile texts, and the definition's ranges exactly ----------------

# What made the prefix counts of the alignment quadratic or worse: one starter and a long run
# of marks (of one class, of mixed classes, decomposing ones), conjoining jamo that never
# join, starters that join their predecessor, and characters whose NFKC expands.
HOSTILE = {
    "marks": lambda n: "a" + "\u0301" * n,
    "marks of two classes": lambda n: "a" + "\u0323\u0301" * (n // 2),
    "decomposing marks": lambda n: "a" + "\u0344" * n,
    "vowel jamo": lambda n: "\u1100" + "\u1161" * n,
    "jamo and marks": lambda n: "\u1100" + "\u1161\u0301" * (n // 2),
    "expanding": lambda n: "\ufdfa" * (n // 8),
    "mixed": lambda n: ("e\u0301\u0323\ufb01\u1100\u1161\u11a8 " * (n // 9 + 1))[:n],
}


def best_time(f, text, reps=5):
    """The fastest of a few calls in this process's CPU time (other processes on the
    machine do not count), with the collector off: the ratio is of this module's
    work, not of the interpreter's passes over the objects it made."""
    import gc
    import time
    best = float("inf")
    gc.disable()
    try:
        for _ in range(reps):
            t0 = time.process_time()
            f(text)
            best = min(best, time.process_time() - t0)
    finally:
        gc.enable()
    return best


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_alignment_and_offsets_grow_linearly(tok, name):
    # Four times the text may cost at most about six times the time (quadratic
    # would be sixteen), both measured here, in one process. Typical ratios are
    # four to six; eight leaves room for a busy machine's noise.
    make = HOSTILE[name]
    # (both sizes past the processor's caches, where time per character settles)
    small, large = make(80_000), make(320_000)
    for f in (qc.fast_normalize_with_alignment, tok.encode_with_offsets):
        f(small)  # warm up
        t_small, t_large = best_time(f, small), best_time(f, large)
        # (a floor of 5 ms: below it the ratio measures the machine's noise)
        assert t_large <= 8 * max(t_small, 0.005), (f, t_small, t_large)


def definition_ranges(text):
    """The alignment of NFKC by its definition: the NFKC length of every prefix, each
    normalized on its own (fast_normalize with the defaults maps one character to one
    here: no U+2581 or U+E000 in the text)."""
    n = len(text)
    p = [len(qc.fast_normalize(text[:k])) for k in range(n + 1)]
    m = len(qc.fast_normalize(text))
    if qc.fast_normalize(text) == text.replace(" ", "\u2581"):
        return [(i, i + 1) for i in range(n)]
    r = [(0, 0)] * m
    for i in range(n):
        a, b = p[i], p[i + 1]
        if b > a:
            for q in range(a, min(b, m)):
                r[q] = (i, i + 1)
        else:
            for q in range(min(a, m)):
                if r[q][1] == i:
                    r[q] = (r[q][0], i + 1)
    return [(0, n) if s == e else (s, e) for s, e in r]


HOSTILE_PIECES = ["a", "e", " ", "\u0301", "\u0323", "\u0308", "\u0344", "\u0345", "\u0f73", "\u1100", "\u1161",
                  "\u11a8", "\uac00", "\u0b47", "\u0b3e", "\u00e9", "\u1ea1", "\u1f00", "\u0313", "\ufdfa",
                  "\ufb01", "\u00bd", "\u3099", "\u304b", "\u05b0", "\u05bc"]


def test_alignment_ranges_are_the_definitions_on_hostile_texts():
    rng = random.Random(26)
    texts = [HOSTILE[name](k) for name in sorted(HOSTILE) for k in (1, 2, 3, 7, 30)]
    for _ in range(300):
        pieces = []
        while len(pieces) < rng.randint(1, 24):
            pieces.append(rng.choice(HOSTILE_PIECES) * (rng.randint(1, 6) if rng.random() < 0.3 else 1))
        texts.append("".join(pieces))
    for text in texts:
        got_text, got = qc.fast_normalize_with_alignment(text)
        assert got_text == qc.fast_normalize(text)
        assert got == definition_ranges(text), text
