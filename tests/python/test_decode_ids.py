"""Ids back to text (decode, decode_batch) and vocabulary files (from_file).

The oracle for decoding is the tokenizer's own normalization: decoding the
ids of a text gives fast_normalize(text) with space_char turned back into
spaces and the normalizer's escapes undone, over real multilingual text and
random strings. A vocabulary with all 256 byte tokens keeps encode_ids from
failing on any text."""
import json
import os
import pathlib

import pytest
from hypothesis import given, settings, strategies as st

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DEFAULT_VOCAB = ROOT / "data" / "default_vocab.json"
MS = "\u2581"


def unescape(normalized, space_char=MS):
    """The normalizer's substitution undone, read left to right."""
    out, i = [], 0
    while i < len(normalized):
        c = normalized[i]
        nxt = normalized[i + 1] if i + 1 < len(normalized) else ""
        if c == "\ue000" and nxt == "\ue001":
            out.append(space_char)
            i += 2
        elif c == "\ue000" and nxt == "\ue000":
            out.append("\ue000")
            i += 2
        else:
            out.append(" " if c == space_char else c)
            i += 1
    return "".join(out)


@pytest.fixture(scope="module")
def tok():
    return qc.FastTokenizer.from_file(DEFAULT_VOCAB)


def real_lines():
    lines = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
    fortunes = pathlib.Path("/usr/share/games/fortunes")
    if fortunes.is_dir():
        for name in sorted(os.listdir(fortunes))[:6]:
            path = fortunes / name
            if path.suffix or not path.is_file():
                continue
            text = path.read_bytes().decode("utf-8", "replace")
            lines.extend(text.split("\n%\n")[:200])
    return [line for line in lines if line]


def test_round_trip_over_real_text(tok):
    lines = real_lines()
    assert len(lines) > 20
    for line in lines:
        assert tok.decode(tok.encode_ids(line)) == unescape(qc.fast_normalize(line)), line
    assert tok.decode_batch(tok.encode_ids_batch(lines)) == [unescape(qc.fast_normalize(t)) for t in lines]


# Characters the substitution touches, spaces of every kind, marks, emoji
# and astral characters are where a decoder goes wrong.
SPECIAL = st.sampled_from([" ", MS, "\ue000", "\ue001", "\u00a0", "\u3000", "\t", "\n", "\u0301", "e",
                           "\U0001F468\u200d\U0001F469", "\ufb01", "\u2163", "<0x41>", "\x00", "\ud7ff"])
TEXTS = st.lists(st.one_of(st.characters(blacklist_categories=("Cs",)), SPECIAL), max_size=40).map("".join)


@settings(max_examples=400, deadline=None)
@given(TEXTS)
def test_round_trip_over_random_text(tok, text):
    assert tok.decode(tok.encode_ids(text)) == unescape(qc.fast_normalize(text))


@settings(max_examples=100, deadline=None)
@given(TEXTS)
def test_round_trip_with_own_space_char(text):
    # space_char "_" (an ASCII one): its literal occurrences are escaped too.
    vocab = [tuple(e) for e in json.loads(DEFAULT_VOCAB.read_text(encoding="utf-8"))]
    tok = qc.FastTokenizer(vocab, space_char="_")
    normalized = qc.fast_normalize(text, space_char="_")
    assert tok.decode(tok.encode_ids(text)) == unescape(normalized, "_")


BYTES = {b: i for i, b in enumerate(range(256))}


def byte_vocab():
    """Byte tokens at ids 0..255, a few text tokens after them."""
    vocab = [(f"<0x{b:02X}>", -5.0, b) for b in range(256)]
    vocab += [("a", -1.0, 300), (MS + "b", -1.0, 301), ("\ue000", -1.0, 302), ("\ue001", -1.0, 303),
              ("<0xzz>", -1.0, 304), ("<0x4a>", -1.0, 305)]
    return vocab


@pytest.mark.parametrize("ids, text", [
    ([], ""),
    ([300, 301], "a b"),
    ([0xC3, 0xA9], "é"),                                   # a byte run is one UTF-8 sequence
    ([0xE2, 0x82, 300, 0xAC], "\ufffda\ufffd"),             # a token splits it: both halves are ill-formed
    ([0xF0, 0x9F, 0x98, 0x80, 0x41], "\U0001F600A"),
    ([0xFF, 0xC0, 0x80], "\ufffd\ufffd\ufffd"),             # never-valid bytes, one U+FFFD each
    ([0xED, 0xA0, 0x80], "\ufffd\ufffd\ufffd"),             # an encoded surrogate
    ([0xE2, 0x82], "\ufffd"),                               # a truncated sequence is one U+FFFD
    ([302, 303], MS),                                       # the escape of a literal space_char
    ([302, 302], "\ue000"),                                 # the escape of U+E000
    ([302, 302, 302, 303], "\ue000" + MS),
    ([302, 300], "\ue000a"),                                # a lone lead stays
    ([0xEE, 0x80, 0x80, 0xEE, 0x80, 0x81], MS),             # the escape spelled in bytes
    ([0xE2, 0x96, 0x81], " "),                              # space_char spelled in bytes
    ([304, 305], "<0xzz><0x4a>"),                           # not byte tokens: text
    ([0x00], "\x00"),
])
def test_decode_table(ids, text):
    tok = qc.FastTokenizer(byte_vocab())
    assert tok.decode(ids) == text
    assert tok.decode(tuple(ids)) == text
    # Anything but a sequence is refused, as documented: iterators, sets, dicts.
    for not_a_sequence in (iter(ids), set(ids), dict.fromkeys(ids), (i for i in ids)):
        with pytest.raises(TypeError, match="object is not a sequence of ids"):
            tok.decode(not_a_sequence)
        with pytest.raises(TypeError, match="object is not a sequence of ids"):
            tok.decode_batch([ids, not_a_sequence])
    assert tok.decode(range(0)) == ""


def test_decode_refuses_bad_ids_and_types():
    tok = qc.FastTokenizer(byte_vocab())
    for bad, named in [([300, 299], "299"), ([-1], "-1"), ([2 ** 32], "4294967296"), ([2 ** 70], str(2 ** 70))]:
        with pytest.raises(ValueError, match=f"id {named} is not in the vocabulary"):
            tok.decode(bad)
        with pytest.raises(ValueError, match=f"id {named} is not in the vocabulary"):
            tok.decode_batch([[300], bad])
    for bad in ("abc", b"abc", 5, None, [1.0], ["1"], [None]):
        with pytest.raises(TypeError):
            tok.decode(bad)
        with pytest.raises(TypeError):
            tok.decode_batch([bad])
    for bad in ("abc", b"ab", 5, None):
        with pytest.raises(TypeError):
            tok.decode_batch(bad)
    assert tok.decode_batch([]) == []


def test_decode_batch_keeps_input_order_across_the_pool(tok):
    texts = [f"line {i} {'ß' * (i % 7)} \u2581 {i * 37}" for i in range(3000)]
    ids = tok.encode_ids_batch(texts)
    assert tok.decode_batch(ids) == [unescape(qc.fast_normalize(t)) for t in texts]
    assert tok.decode_batch(tuple(ids)) == tok.decode_batch(ids)


def test_duplicate_and_sparse_ids():
    # The last entry with an id gives its token; ids may be sparse and large.
    tok = qc.FastTokenizer([("x", -1.0, 7), ("y", -1.0, 7), ("z", -1.0, 4_000_000_000)])
    assert tok.decode([7, 4_000_000_000]) == "yz"
    with pytest.raises(ValueError, match="id 8 is"):
        tok.decode([8])
    tok.from_vocab([("q", -1.0, 1)])  # a new vocabulary, a new index
    assert tok.decode([1]) == "q"
    with pytest.raises(ValueError, match="id 7 is"):
        tok.decode([7])


# ---- from_file ------------------------------------------------------------------------

def test_from_file_equals_the_constructor(tmp_path):
    entries = json.loads(DEFAULT_VOCAB.read_text(encoding="utf-8"))
    by_hand = qc.FastTokenizer([tuple(e) for e in entries])
    for path in (DEFAULT_VOCAB, str(DEFAULT_VOCAB), os.fsencode(DEFAULT_VOCAB)):
        loaded = qc.FastTokenizer.from_file(path)
        text = "Crème brûlée, naïve café — déjà vu.  Καλημέρα κόσμε 🙂"
        assert loaded.encode_ids(text) == by_hand.encode_ids(text)
    custom = tmp_path / "v.json"
    custom.write_text(json.dumps([["a", -1.0, 0], ["b", -2.0, 9], ["_", -3.0, 4]]), encoding="utf-8")
    tok = qc.FastTokenizer.from_file(custom, space_char="_", byte_fallback=False)
    assert tok.encode_ids("a b") == [0, 4, 9]
    assert tok.decode([0, 4, 9, 4]) == "a b "
    with pytest.raises(ValueError):  # no byte fallback: "c" cannot be segmented
        tok.encode("c")


@pytest.mark.parametrize("content, message", [
    ('[["a", -1.0, 0],]', r"invalid JSON.*byte 16 \(line 1, column 17\)"),
    ('[["a", -1.0, 0],\n ["b" -1.0, 1]]', r"invalid JSON.*line 2, column 7"),
    ('[["a", -1.0, 0]', r"invalid JSON.*byte 15"),
    ('\ufeff[["a", -1.0, 0]]', "byte order mark"),
    ('{"a": 1}', "vocabulary is not an array"),
    ('[["a", -1.0, 0], ["b", -1.0]]', "entry at index 1: vocabulary entry has fewer than three values"),
    ('[["a", -1.0, 0, 5]]', "entry at index 0: vocabulary entry has more than three values"),
    ('[["a", "x", 0]]', "entry at index 0: score is not a number"),
    ('[["a", -1.0, -1]]', "entry at index 0: id is not an integer"),
    ('[["a", -1.0, 1.0]]', "entry at index 0: id is not an integer"),
    ('[[7, -1.0, 1]]', "entry at index 0: token is not a string"),
    ('[["", -1.0, 1]]', "entry at index 0: token must not be empty"),
    ('[3]', "entry at index 0: vocabulary entry is not an array"),
])
def test_from_file_names_the_file_and_the_fault(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError, match=message) as info:
        qc.FastTokenizer.from_file(path)
    assert str(path) in str(info.value)


def test_from_file_refuses_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        qc.FastTokenizer.from_file(tmp_path / "missing.json")
    assert info.value.filename == tmp_path / "missing.json"
    with pytest.raises(IsADirectoryError):
        qc.FastTokenizer.from_file(tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # a pipe with no writer must not hang the reader
    with pytest.raises(OSError, match="not a regular file"):
        qc.FastTokenizer.from_file(fifo)
    bad_utf8 = tmp_path / "latin1.json"
    bad_utf8.write_bytes(b'[["caf\xe9", -1.0, 0]]')
    with pytest.raises(ValueError, match=r"UTF-8 at byte 6 \(line 1, column 7\)"):
        qc.FastTokenizer.from_file(bad_utf8)
    for bad in (None, 5, ["a"]):
        with pytest.raises(TypeError):
            qc.FastTokenizer.from_file(bad)
    with pytest.raises(ValueError, match="null"):
        qc.FastTokenizer.from_file("a\x00b")
    with pytest.raises(TypeError):
        qc.FastTokenizer.from_file(DEFAULT_VOCAB, space_char=5)


def oracle_decode(ids, vocab, space_char=MS):
    """Python's own reading: byte runs through bytes.decode('utf-8', 'replace')."""
    tokens = {i: t for t, _, i in vocab}
    out, run = [], bytearray()
    for i in ids:
        t = tokens[i]
        if len(t) == 6 and t.startswith("<0x") and t.endswith(">") and all(c in "0123456789ABCDEF" for c in t[3:5]):
            run.append(int(t[3:5], 16))
            continue
        out.append(run.decode("utf-8", "replace"))
        run.clear()
        out.append(t)
    out.append(run.decode("utf-8", "replace"))
    return unescape("".join(out), space_char)


@settings(max_examples=500, deadline=None)
@given(st.lists(st.one_of(st.integers(0, 255), st.sampled_from([300, 301, 302, 303, 304, 305]),
                          st.sampled_from([0xE2, 0x96, 0x81, 0xEE, 0x80, 0xF0, 0x9F, 0xC3, 0xED, 0xA0])),
                max_size=40))
def test_random_ids_match_pythons_utf8_reading(ids):
    vocab = byte_vocab()
    tok = qc.FastTokenizer(vocab)
    assert tok.decode(ids) == oracle_decode(ids, vocab)
