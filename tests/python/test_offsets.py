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
