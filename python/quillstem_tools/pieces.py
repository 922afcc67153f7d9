"""A huge document in pieces whose ids, one after another, are the document's ids.

Why: encoding a text costs about ten times its size at once (its UTF-8 form,
the normalized text, one range per word, the ids), so a document of a few
hundred MB is cut into pieces of about PIECE_CHARS characters, encoded piece
by piece, and its ids are appended as they come.

Where a cut cannot change the ids (for the tokenizer's default normalization
and space character U+2581, the full pattern, snapped), with X the character
before the cut and Y the one after it:
(a) Y is a space and X printable ASCII other than "<" and "|", or a letter or
    digit of the BMP other than U+0D4E; or
(b) X is U+3001 or U+3002 and Y a CJK ideograph (U+4E00..U+9FFF) or a kana
    letter (U+3041..U+3096, U+30A1..U+30FA);
and no control token may be open at the cut. Step by step:
- NFKC: Y is a starter that never composes with what comes before it, so an
  NFKC segment starts at Y: normalizing the two sides apart gives the same
  text. Space folding and the metaspace substitution map each character on
  its own.
- Normalized, Y is U+2581 in (a) and itself in (b). The last character L
  before the cut (of X's form, which ends in a letter or digit, or X itself)
  is not U+2581 and no grapheme prefix. No pattern alternative holds U+2581
  after another character except the U+2581 run (L is not U+2581) and the
  control token "<|...|>", whose body holds anything but whitespace and "|";
  in (b) X is a single "other character" that only a control token would
  take along, and Y starts a CJK run. So every match ends at the cut unless a
  control token is open there, and the one assertion (\\b after a URL's
  top-level domain) reads U+2581 or the CJK letter, a non-word character in
  (a) and a word character in (b), only after the domain, which ends before X
  in (b). The matches before the cut are those of the piece alone, and the
  scan goes on from the cut in both.
- A control token is open at the cut only if the last "|" before it follows a
  "<" with no whitespace or "|" in between. In the text before normalization
  that needs one of "<", U+226E, U+FE64, U+FF1C (the characters whose forms hold
  "<") right before "|" or U+FF5C (those whose forms hold "|"); such an opener
  blocks every cut until an ASCII tab, line break or "|" ends it.
- Snapping: neither L nor Y extends, joins or prepends, so the cut is a
  grapheme cluster boundary and no piece is glued across it.
- Each word is decoded on its own, so equal words give equal ids.
A stretch without such a place is not cut: it is encoded whole.
"""
import bisect
import codecs
import re

import numpy as np

PIECE_CHARS = 1 << 20

# X before a space: printable ASCII other than "<" and "|", or a letter or digit of the BMP
# other than U+0D4E (a grapheme prefix).
_X = re.compile("[!-;=-{}~]|[^\\W_\u0d4e\U00010000-\U0010ffff]")
_CJK_STOPS = "\u3001\u3002"
_CJK_AFTER = re.compile("[\u4e00-\u9fff\u3041-\u3096\u30a1-\u30fa]")
# What opens a possible control token (one of _OPENS right before one of _BARS) and
# what ends one (a tab, a line break or a bar that opens nothing).
_OPENS = "<\u226e\ufe64\uff1c"
_BARS = "|\uff5c"
_ENDS = "\t\n\x0b\x0c\r" + _BARS
_ENDS_RE = re.compile("[" + _ENDS + "]")
_FORWARD = re.compile("[ \u3001\u3002]")
_LOOK_BACK = 256  # places tried before the wanted size before looking past it


def _place(text, p):
    """The cut a place-candidate character at p gives (p for a space, p + 1 after U+3001
    or U+3002), or None when it gives none."""
    if text[p] == " ":
        return p if p > 0 and _X.match(text, p - 1) else None
    return p + 1 if p + 1 < len(text) and _CJK_AFTER.match(text, p + 1) else None


class Cutter:
    """Cuts one document, given in consecutive parts (`feed`), into pieces of about
    `piece_chars` characters at places where a cut cannot change its ids. A stretch
    without such a place stays in one piece, however long."""

    def __init__(self, piece_chars=PIECE_CHARS):
        self.piece_chars = piece_chars
        self.held = ""
        self.searched = 0        # offsets of `held` before this hold no place to cut
        self.open_at = False     # whether a control token may be open at `searched`
        self.parts, self.parts_len = [], 0  # fed, not yet joined to `held`

    def feed(self, text):
        """The pieces that `text` (the next part of the document) completes."""
        self.parts.append(text)
        self.parts_len += len(text)
        # A held stretch without a place to cut is joined to what follows only once that
        # is half as long again, so a long stretch is copied a bounded number of times.
        if self.parts_len < max(self.piece_chars - len(self.held), len(self.held) // 2):
            return
        self.held += "".join(self.parts)
        self.parts, self.parts_len = [], 0
        while len(self.held) >= self.piece_chars:
            cut = self._cut()
            if cut is None:
                break
            piece, self.held = self.held[:cut], self.held[cut:]
            self.searched, self.open_at = 0, False
            yield piece

    def finish(self):
        """The rest of the document (possibly empty)."""
        rest = self.held + "".join(self.parts)
        self.held, self.searched, self.open_at, self.parts, self.parts_len = "", 0, False, [], 0
        return rest

    def _open(self, ends, c):
        """Whether a control token may be open at offset c (>= searched) of the held text,
        `ends` the offsets of its _ENDS characters from `searched` on: the last of them
        before c decides (a bar right after an opener opens), else the state at `searched`."""
        i = bisect.bisect_left(ends, c) - 1
        if i < 0:
            return self.open_at
        return self._opens_at(ends[i])

    def _opens_at(self, e):
        """Whether the _ENDS character at offset e opens a possible control token."""
        text = self.held
        return text[e] in _BARS and e > self.searched and text[e - 1] in _OPENS

    def _cut(self):
        """The last place to cut at or before piece_chars (of the last _LOOK_BACK
        candidates), else the first after it; None when the held text has none (what was
        searched is not searched again)."""
        text, want, lo = self.held, self.piece_chars, self.searched
        ends = [m.start() for m in _ENDS_RE.finditer(text, lo)]
        hi = want + 1
        for _ in range(_LOOK_BACK):
            p = max(text.rfind(" ", lo, hi), *(text.rfind(ch, lo, hi - 1) for ch in _CJK_STOPS))
            if p < 0:
                break
            c = _place(text, p)
            if c is not None and 0 < c <= want and not self._open(ends, c):
                return c
            hi = p
        pos, resets = max(want, lo), None
        while (m := _FORWARD.search(text, pos)) is not None:
            c = _place(text, m.start())
            pos = m.start() + 1
            if c is None or c == 0:
                continue
            if not self._open(ends, c):
                return c
            # Open here, and so up to the next end that opens nothing: go on from there.
            if resets is None:
                resets = [e for e in ends if not self._opens_at(e)]
            i = bisect.bisect_left(resets, c)
            if i == len(resets):
                break
            pos = max(pos, resets[i])
        # Nothing to cut yet: later parts resume from the end (less one character, which
        # a place needs before it, and less an opener's first character), with the state there.
        end = len(text) - 1
        while end > lo and text[end - 1] in _OPENS:
            end -= 1
        if end > lo:
            self.open_at, self.searched = self._open(ends, end), end
        return None


def cut_points(text, piece_chars=PIECE_CHARS):
    """The pieces of `text` that Cutter gives, as one list (for tests)."""
    cutter = Cutter(piece_chars)
    pieces = list(cutter.feed(text))
    pieces.append(cutter.finish())
    return [p for p in pieces if p]


class InvalidUtf8(ValueError):
    """UTF-8 that cannot be read, `at` bytes from the start of the data."""

    def __init__(self, at):
        super().__init__(f"invalid UTF-8 at byte {at}")
        self.at = at


def decode_parts(chunks, errors="strict"):
    """UTF-8 byte chunks read as text, part by part (a character split between two
    chunks comes whole in the later part); with errors="strict", InvalidUtf8 says where
    the first ill-formed byte is."""
    decoder = codecs.getincrementaldecoder("utf-8")(errors)
    fed = 0
    for chunk in _and_end(chunks):
        held = len(decoder.getstate()[0])
        try:
            text = decoder.decode(chunk or b"", final=chunk is None)
        except UnicodeDecodeError as e:
            raise InvalidUtf8(fed - held + e.start) from None
        fed += len(chunk or b"")
        if text:
            yield text


def _and_end(chunks):
    yield from chunks
    yield None


class Unfinished(str):
    """A piece of a document that goes on in the next piece."""


def document_offsets(texts, ids, offsets):
    """The ids of a batch of texts (`offsets` per text), some of them Unfinished pieces, by
    document: (ids of the documents that end in the batch, their offsets from 0, the ids of
    the document still going on at its end)."""
    ends = [offsets[i + 1] for i, t in enumerate(texts) if not isinstance(t, Unfinished)]
    done = int(ends[-1]) if ends else 0
    doc_offsets = np.array([0] + ends, dtype=np.uint64)
    return ids[:done], doc_offsets, ids[done:]
