"""Pre-tokenization: both patterns and grapheme snapping, checked against the
`regex` module (pretok_reference.py) over real multilingual and random text."""
import gc
import os
import random
import unicodedata

import pytest

import quillstem_core as qc
from pretok_reference import (FULL_ALTERNATIVES, FULL_PATTERN, FULL_RX, MULTILINGUAL, SIMPLE_PATTERN, batch_pieces,
                              may_join_clusters, matches, pre_tokenize)

MS = "\u2581"


def test_written_out_patterns_have_the_fixed_lengths():
    assert len(FULL_ALTERNATIVES) == 13
    assert len(FULL_PATTERN) == 680
    assert len(FULL_PATTERN.encode("utf-8")) == 704
    assert FULL_PATTERN.count(MS) == 11
    assert len(SIMPLE_PATTERN) == 85


# (text, pieces): the pieces are also what the reference gives, which checks
# the reference on the same table.
EDGE_CASES = [
    ("", []),
    # metaspace attachment
    (MS + "hello" + MS + "world", [MS + "hello", MS + "world"]),
    ("hello" + MS + "world", ["hello", MS + "world"]),
    (MS + MS + "hi", [MS + MS, "hi"]),
    (MS + "_", [MS, "_"]),
    (MS + "<|x|>", [MS, "<|x|>"]),
    (MS + "\U0001F600", [MS, "\U0001F600"]),
    # digits and literals
    ("1234567", ["123", "456", "7"]),
    (MS + "0x1F", [MS + "0x1F"]),
    ("0x", ["0", "x"]),
    ("0B1012", ["0B101", "2"]),
    ("\u0661\u0662\u0663\u0664", ["\u0661\u0662\u0663", "\u0664"]),
    (MS + "\u2167\u00bd" + "12", [MS + "\u2167\u00bd", "12"]),
    # control tokens, URLs, e-mail, hashtags, mentions
    ("<|a b|>", ["<", "|", "a", " ", "b", "|", ">"]),
    ("<|x", ["<", "|", "x"]),
    ("see https://example.com/a?b=1 now", ["see", " ", "https://example.com/a?b=1", " ", "now"]),
    ("https://ab.cd\u00b2", ["https://ab.cd", "\u00b2"]),
    ("mail a.b+c@x-y.org!", ["mail", " ", "a.b+c@x-y.org", "!"]),
    (MS + "#tag_1", [MS + "#tag_1"]),
    (MS + "@user_2x", [MS + "@user_2x"]),
    ("x_y", ["x", "_", "y"]),
    # scripts and apostrophes
    ("\u65e5\u672c\u8a9eabc", ["\u65e5\u672c\u8a9e", "abc"]),
    ("\u65e5\u672c's", ["\u65e5\u672c", "'", "s"]),
    (MS + "don\u2019t stop", [MS + "don\u2019t", " ", "stop"]),
    # whitespace runs and separators
    ("a\t\n \u3000\x1c\x1fb", ["a", "\t\n \u3000\x1c\x1f", "b"]),
    (" \u180e ", [" ", "\u180e", " "]),
    # emoji sequences
    ("\U0001F468\u200D\U0001F469\u200D\U0001F467", ["\U0001F468\u200D\U0001F469\u200D\U0001F467"]),
    ("\u2764\uFE0F\U0001F44D\U0001F3FD", ["\u2764\uFE0F", "\U0001F44D\U0001F3FD"]),
    # snapping
    ("e\u0301", ["e\u0301"]),
    ("\U0001F1E9\U0001F1EA!", ["\U0001F1E9\U0001F1EA", "!"]),
    ("\u0301abc", ["\u0301abc"]),
    ("\u0301", ["\u0301"]),
    ("\u0301 b", ["\u0301 ", "b"]),
    ("A \u0301b", ["A", " \u0301", "b"]),
    ("ab\u200bcd", ["ab", "\u200b", "cd"]),
    ("a\r\nb", ["a", "\r\n", "b"]),
    ("a\r\n\r\n", ["a", "\r\n\r\n"]),
    ("\u1100\u1161\u11a8!", ["\u1100\u1161\u11a8", "!"]),
    ("\u0915\u094d\u0937\u0924\u094d\u0930\u093f\u092f", ["\u0915\u094d\u0937\u0924\u094d\u0930\u093f", "\u092f"]),
    ("hello world", ["hello", " ", "world"]),
]


@pytest.mark.parametrize("text, pieces", EDGE_CASES)
def test_edge_cases(text, pieces):
    assert qc.fast_pre_tokenize(text) == pieces
    assert pre_tokenize(text) == pieces


def test_reference_needs_snapping_where_the_patterns_split_a_cluster():
    # Guards the oracle itself: these cases must reach the snapping branch.
    for text in ["e\u0301", "\U0001F1E9\U0001F1EA", "\u0301abc"]:
        assert [text[s:e] for s, e in matches(text)] != pre_tokenize(text)


def corpus():
    for text in MULTILINGUAL:
        yield text
        yield qc.fast_normalize(text)
        yield qc.fast_normalize(text, lowercase=True, normalize_punctuation=True, collapse_whitespaces=True)


@pytest.mark.parametrize("text", list(corpus()))
def test_multilingual_text_matches_the_reference(text):
    got = qc.fast_pre_tokenize(text)
    assert got == pre_tokenize(text)
    assert "".join(got) == text
    if not may_join_clusters(text) and "\r\n" not in text:
        assert got == [m.group() for m in FULL_RX.finditer(text)]


def random_alphabet():
    # Characters assigned in Python's Unicode tables, which the native ones
    # also know. Viramas are left out: regex's \X joins a virama with any
    # letter that follows, more than UAX #29's conjunct rule (real conjuncts
    # are covered by the corpus above). U+11A3A is a prepended letter in the
    # native grapheme tables but not in regex's newer ones.
    return [chr(c) for c in range(0x80, 0x30000)
            if unicodedata.category(chr(c)) not in ("Cn", "Cs", "Co") and unicodedata.combining(chr(c)) != 9
            and c != 0x11A3A]


PIECES = [MS, MS + MS, "\u200d", "\u200c", "\ufe0f", "\ufe0e", "\r", "\n", "\r\n", " ", "\t", "\x0b", "\x0c", "\x1c", "\x1d",
          "\x1e", "\x1f",
          "\u3000", "\u00a0", "\u0301", "\U0001F3FD", "\U0001F1E9", "\U0001F1EA", "<|", "|>", "0x", "0b", "#", "@",
          "_", "'", "\u2019", "http://", "https://a.b", "x@y.z", ".", "-", "\u1100", "\u1161", "\u11a8", "\uac00",
          "\U0001F468", "\u2764", "\u0915", "\u0e33", "\U000E0041", "\u0661", "\u00b2", "\u2167"]
ASCII = [chr(c) for c in range(0x20, 0x7F)]


def random_texts(seed, count, alphabet):
    rng = random.Random(seed)
    for _ in range(count):
        out = []
        for _ in range(rng.randrange(0, 25)):
            r = rng.random()
            out.append(rng.choice(ASCII) if r < 0.35 else rng.choice(PIECES) if r < 0.6 else rng.choice(alphabet))
        yield "".join(out)


@pytest.fixture(scope="module")
def alphabet():
    return random_alphabet()


def test_random_text_matches_the_reference(alphabet):
    for text in random_texts(20240601, 4000, alphabet):
        got = qc.fast_pre_tokenize(text)
        assert got == pre_tokenize(text), text
        assert "".join(got) == text


def test_random_ascii_gives_the_plain_matches():
    rng = random.Random(7)
    chars = ASCII + ["\r", "\n", "\t", "\x1c"]
    for _ in range(3000):
        text = "".join(rng.choice(chars) for _ in range(rng.randrange(1, 40)))
        plain = [m.group() for m in FULL_RX.finditer(text)]
        got = qc.fast_pre_tokenize(text)
        assert got == pre_tokenize(text), text
        if "\r\n" not in text:
            assert got == plain, text


@pytest.mark.parametrize("text, count", [
    ("a'" * 200000 + "a", 1),
    ("\U0001F468\u200d" * 100000 + "\U0001F468", 1),
    ("a." * 50000 + "a@b.c", 1),
    ("a." * 50000, 100000),
    (" " * 300000, 1),
    ("e\u0301" * 100000, 100000),
    ("\u0301" + "ab " * 100000, 200000),
])
def test_long_inputs_stay_whole_and_tile(text, count):
    got = qc.fast_pre_tokenize(text)
    assert len(got) == count
    assert "".join(got) == text


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")),
                    reason="a sanitizer's allocator keeps freed memory in quarantine")
def test_long_text_leaves_no_scratch_behind():
    # Snapping keeps per-thread scratch between texts; the room a long text
    # with marks needed (several times its size) must not stay with the thread.
    text = "ab\u0301 " * 3_000_000
    qc.fast_pre_tokenize("warm up e\u0301")
    before = resident_bytes()
    assert len(qc.fast_pre_tokenize(text)) == 6_000_000
    gc.collect()
    assert resident_bytes() - before < 4 * len(text.encode())


@pytest.mark.parametrize("arg, exc", [(b"abc", TypeError), (None, TypeError), ("a\ud800", UnicodeEncodeError)])
def test_text_must_be_an_encodable_str(arg, exc):
    with pytest.raises(exc) as e:
        qc.fast_pre_tokenize(arg)
    assert "while processing 'text'" in getattr(e.value, "__notes__", [])


def test_str_subclass_and_keyword():
    class S(str):
        pass

    assert qc.fast_pre_tokenize(text=S(MS + "ab" + MS + "c")) == [MS + "ab", MS + "c"]
    assert qc.fast_pre_tokenize.__text_signature__ == "(text)"


# ---- the simple pattern, seen through the plain batch encoder --------------------------

def observed_batch_pieces(text, expected, space_char=" "):
    """Encode `text` with a vocabulary made of the expected pieces (plus every
    single character at a poor score) and check that each expected piece comes
    back as one token and that the word cache saw exactly those pieces."""
    trie = qc.FastPrefixTrie()
    ids = {}
    for piece in expected:
        ids.setdefault(piece, len(ids))
    for ch in set(unicodedata.normalize("NFKC", text)) | {space_char}:
        if ch not in ids:
            ids[ch] = len(ids)
            trie.insert(ch, -50.0, ids[ch])
    for piece in set(expected):
        trie.insert(piece, -1.0, ids[piece])
    [got] = qc.fast_encode_text_batch([text], trie, False, space_char)
    assert got == [ids[p] for p in expected], text
    assert trie.seg_cache_len() == len(set(expected)), text


@pytest.mark.parametrize("text, pieces", [
    ("", []),
    (MS + "hello", [MS, "hello"]),
    ("12345", ["123", "45"]),
    ("hello,world!", ["hello", ",", "world", "!"]),
    ("<|x|> <|a b|>", ["<|x|>", " ", "<|", "a", " ", "b", "|>"]),
    ("l\u2019homme d'a", ["l\u2019homme", " ", "d'a"]),
    (MS + MS + " \t", [MS + MS, " \t"]),
    ("a\x1c", ["a", "\x1c"]),
    ("x\u00b2\u2167", ["x", "2", "VIII"]),  # NFKC first
    ("a\u00a0b\u3000c", ["a", " ", "b", " ", "c"]),
    ("e\u0301!", ["\u00e9", "!"]),
    ("\U0001F1E9\U0001F1EAab..", ["\U0001F1E9\U0001F1EA", "ab", ".."]),
])
def test_simple_pattern_edge_cases(text, pieces):
    assert batch_pieces(text) == pieces
    observed_batch_pieces(text, pieces)


def test_simple_pattern_on_multilingual_and_random_text(alphabet):
    texts = list(MULTILINGUAL) + list(random_texts(99, 300, alphabet))
    for text in texts:
        observed_batch_pieces(text, batch_pieces(text))
    for text in MULTILINGUAL:
        observed_batch_pieces(text, batch_pieces(text, MS), MS)
