"""The full pre-tokenizer pattern against the third-party `regex` engine, on
random ASCII text dense in e-mail, URL and number syntax. ASCII text has no
multi-character grapheme clusters, so fast_pre_tokenize must give exactly
the engine's find-all. The native side skips the e-mail alternative inside
runs where it is known to fail; this checks that the skip changes nothing."""
import random

import pytest

import quillstem_core as qc

regex = pytest.importorskip("regex")
from pretok_reference import FULL_RX  # noqa: E402  (after the skip: the reference needs `regex`)

MS = "\u2581"
FULL = FULL_RX

# Pieces that make e-mail addresses, near misses and URLs likely.
PIECES = ["a", "b", "Z", "0", "1", "x", "_", ".", "+", "-", "@", "@", "..", "a.b", "c-d", "e@f", "g.h@i.j",
          "http://", "https://w", ".co", " ", "\n", MS, "#", "0x1f", "12345", "<|", "|>", "!", "~", "%"]


def oracle(text):
    return [m.group(0) for m in FULL.finditer(text)]


def test_fixed_cases():
    cases = ["a.b@c.d", "x a.b@c.d.", ".a.b@c.d", "a.a.a.a", "a@b", "a@b.", "a@b.c", "a@@b.c", "a.b@c-d.e-f.",
             "+_.-@x.y", "-@-.-", "a@b.c@d.e", "a.a@b@c.d", MS + "a.b@c.d", "http://a.bc/x@y.z w@v.u"]
    for text in cases:
        assert qc.fast_pre_tokenize(text) == oracle(text), text


def test_random_ascii_against_the_regex_engine():
    rng = random.Random(1234)
    for _ in range(3000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 40)))
        assert qc.fast_pre_tokenize(text) == oracle(text), repr(text)
