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
import codecs
import re

import numpy as np

PIECE_CHARS = 1 << 20

# Before a space after printable ASCII other than "<" and "|" or a letter or digit of the
# BMP other than U+0D4E (a grapheme prefix); before a CJK ideograph or kana letter after
# U+3001 or U+3002.
_CUT = re.compile("(?<=[!-;=-{}~]|[^\\W_\u0d4e\U00010000-\U0010ffff]) "
                  "|(?<=[\u3001\u3002])(?=[\u4e00-\u9fff\u3041-\u3096\u30a1-\u30fa])")
# An opener of a possible control token, or what ends one (tested in this order,
# so the "|" of an opener does not count as its end).
_OPENS = "<\u226e\ufe64\uff1c"
_OPENER_OR_END = re.compile("([<\u226e\ufe64\uff1c][|\uff5c])|[\t\n\x0b\x0c\r|\uff5c]")


class Cutter:
    """Cuts one document, given in consecutive parts (`feed`), into pieces of about
    `piece_chars` characters at places where a cut cannot change its ids. A stretch
    without such a place stays in one piece, however long."""

    def __init__(self, piece_chars=PIECE_CHARS):
        self.piece_chars = piece_chars
        self.held = ""
        self.searched = 0        # offsets of `held` before this hold no place to cut
        self.open_at = False     # whether a control token may be open at `searched`

    def feed(self, text):
        """The pieces that `text` (the next part of the document) completes."""
        self.held += text
        while len(self.held) >= self.piece_chars:
            cut = self._cut()
            if cut is None:
                break
            piece, self.held = self.held[:cut], self.held[cut:]
            self.searched, self.open_at = 0, False
            yield piece

    def finish(self):
        """The rest of the document (possibly empty)."""
        rest, self.held, self.searched, self.open_at = self.held, "", 0, False
        return rest

    def _cut(self):
        """The last place to cut at or before piece_chars, else the first after it;
        None when the held text has none (what was searched is not searched again)."""
        text, want = self.held, self.piece_chars
        is_open, best = self.open_at, None
        events = _OPENER_OR_END.finditer(text, self.searched)
        event = next(events, None)
        for m in _CUT.finditer(text, max(self.searched, 1)):
            c = m.start()
            while event is not None and event.start() < c:
                is_open = event.group(1) is not None
                event = next(events, None)
            if is_open:
                continue
            if c > want and best is not None:
                break
            best = c
            if c > want:
                break
        if best is None:
            # Nothing to cut yet: later parts resume from the end (less one character,
            # which a place to cut needs before it), with the state there.
            end = len(text) - 1
            while end > self.searched and text[end - 1] in _OPENS:  # keep an opener whole
                end -= 1
            end = max(end, self.searched)
            for e in _OPENER_OR_END.finditer(text, self.searched, end):
                is_open = e.group(1) is not None
            self.searched, self.open_at = end, is_open if end > self.searched else self.open_at
        return best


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
