"""The full pre-tokenizer pattern against the third-party `regex` engine, on
random ASCII text dense in e-mail, URL and number syntax. ASCII text has no
multi-character grapheme clusters, so fast_pre_tokenize must give exactly
the engine's find-all. The native side skips the e-mail alternative inside
runs where it is known to fail; this checks that the skip changes nothing."""
import random

import pytest

import quillstem_core as qc

regex = pytest.importorskip("regex")

MS = "\u2581"
FULL_ALTERNATIVES = [
    r"<\|[^\s|]+\|>",
    r"https?://[a-zA-Z0-9][-a-zA-Z0-9@:%._\+~#=]{1,256}\.[a-zA-Z0-9()]{1,6}\b(?:[-a-zA-Z0-9()@:%_\+.~#?&/=]*)",
    r"[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+",
    MS + r"?#[\p{L}\p{N}_]+",
    MS + r"?@[\p{L}\p{N}_]+",
    r"(?:[\U0001F300-\U0001FAFF]|[\u2600-\u26FF]|[\u2700-\u27BF])(?:[\uFE0E\uFE0F])?(?:[\U0001F3FB-\U0001F3FF])?"
    r"(?:\u200D(?:[\U0001F300-\U0001FAFF]|[\u2600-\u26FF]|[\u2700-\u27BF])(?:[\uFE0E\uFE0F])?"
    r"(?:[\U0001F3FB-\U0001F3FF])?)*",
    MS + r"?[\u4e00-\u9fff\u3400-\u4dbf\u3040-\u30ff\uac00-\ud7af]+",
    MS + r"?[\p{L}\p{Nl}\p{No}]+(?:['’][\p{L}\p{Nl}\p{No}]+)*",
    MS + r"?0[xX][0-9a-fA-F]+|" + MS + r"?0[bB][01]+",
    MS + r"?\d{1,3}",
    MS + r"+",
    r"[\s\x1c-\x1f]+",
    MS + r"?[^\p{L}\p{N}_\s\x1c-\x1f" + MS + r"]|" + MS + r"?_",
]
FULL = regex.compile("|".join("(?:" + a + ")" for a in FULL_ALTERNATIVES))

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
