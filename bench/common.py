"""Shared pieces of the benchmark: corpus reading, the pre-tokenizer pattern
in the two regex dialects the peers and the tools here use, and a plain
Python normalizer (for building stand-in vocabularies only)."""

from __future__ import annotations

import json
import os
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
METASPACE = "\u2581"
UNK = "<|unk|>"

# The thirteen alternatives of the full pre-tokenizer pattern, in order, from
# the one source of the pattern text (src/core/pretokenize/patterns.txt).
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from pretok_reference import FULL_ALTERNATIVES as _FULL_ALTERNATIVES  # noqa: E402


def full_pattern() -> str:
    """The full pattern as the `regex` module reads it."""
    return "|".join("(?:" + a + ")" for a in _FULL_ALTERNATIVES)


def full_pattern_onig() -> str:
    """The same pattern in the Oniguruma dialect of the `tokenizers` package:
    code-point escapes become \\x{...}."""
    import re

    def conv(m: "re.Match[str]") -> str:
        return "\\x{" + m.group(2).lstrip("0").lower() + "}"

    out = []
    for alt in _FULL_ALTERNATIVES:
        alt = re.sub(r"\\(U)([0-9A-Fa-f]{8})", conv, alt)
        alt = re.sub(r"\\(u)([0-9A-Fa-f]{4})", conv, alt)
        out.append("(?:" + alt + ")")
    return "|".join(out)


_SPACE_FOLD = {0x00A0, 0x1680, *range(0x2000, 0x200B), 0x202F, 0x205F, 0x3000}


def normalize(text: str) -> str:
    """NFKC, Unicode spaces folded to a space, spaces to the metaspace (the
    tokenizer's default normalization, without the private-use escape)."""
    text = unicodedata.normalize("NFKC", text)
    text = "".join(" " if ord(c) in _SPACE_FOLD else c for c in text)
    return text.replace(" ", METASPACE)


def read_records(path: str) -> list[str]:
    """Fortune-style records: texts separated by lines holding a single '%'."""
    with open(path, encoding="utf-8") as f:
        data = f.read()
    return [r for r in data.split("\n%\n") if r]


def take_mb(records: list[str], megabytes: float) -> list[str]:
    """The first records whose UTF-8 size reaches `megabytes`, without repeats."""
    limit = int(megabytes * 1_000_000)
    out, size = [], 0
    for r in records:
        if size >= limit:
            break
        out.append(r)
        size += len(r.encode("utf-8"))
    return out


def load_vocab(path: str) -> list[list]:
    """A vocabulary JSON [[token, score, id], ...] (or {"vocab": [...]}), in id order."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if isinstance(data, dict):
        data = data["vocab"]
    entries = [[e[0], float(e[1]), int(e[2]) if len(e) > 2 else i] for i, e in enumerate(data)]
    entries.sort(key=lambda e: e[2])
    return entries
