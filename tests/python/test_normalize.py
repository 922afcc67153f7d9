"""fast_normalize and fast_normalize_with_alignment: edge cases, argument
conversion, and differential checks against a reference built from Python's
unicodedata, str.lower and str.strip."""

import bz2
import inspect
import itertools
import pathlib
import re
import sys
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

from quillstem_core import fast_normalize, fast_normalize_with_alignment

MS = "\u2581"
E0, E1 = "\ue000", "\ue001"
RESERVED_MSG = "space_char conflicts with reserved metaspace escape characters"
FLAGS = (
    "normalize_unicode",
    "normalize_unicode_spaces",
    "normalize_punctuation",
    "lowercase",
    "collapse_whitespaces",
    "strip_whitespace",
)
DEFAULT_FLAGS = dict(zip(FLAGS, (True, True, False, False, False, False)))
FUNCTIONS = [fast_normalize, fast_normalize_with_alignment]

MULTILINGUAL = (pathlib.Path(__file__).parent.parent / "data" / "multilingual.txt").read_text(
    encoding="utf-8"
)
# Split on line feeds only: the sample holds U+2028, U+0085 and friends on purpose.
SAMPLE_LINES = MULTILINGUAL.split("\n")


def text_of(fn, *args, **kwargs):
    r = fn(*args, **kwargs)
    return r[0] if fn is fast_normalize_with_alignment else r


# ---- the reference -----------------------------------------------------------

FOLDED_SPACES = {0x00A0, 0x1680, *range(0x2000, 0x200B), 0x202F, 0x205F, 0x3000}
PUNCT = {0x2013: "-", 0x2014: "-", 0x2212: "-", 0x2018: "'", 0x2019: "'", 0x201A: "'",
         0x201C: '"', 0x201D: '"', 0x201E: '"', 0x2026: "..."}
STRIP_SET = {*range(0x09, 0x0E), *range(0x1C, 0x21), 0x85, 0x2028, 0x2029, *FOLDED_SPACES}


def ref_escape(chars, space_char):
    out = []
    for c in chars:
        if c == E0:
            out.append(E0 + E0)
        elif c == space_char:
            out.append(E0 + E1)
        elif c == " ":
            out.append(space_char)
        else:
            out.append(c)
    return out


def ref_normalize(text, space_char=MS, normalize_unicode=True, normalize_unicode_spaces=True,
                  normalize_punctuation=False, lowercase=False, collapse_whitespaces=False,
                  strip_whitespace=False):
    if normalize_unicode:
        text = unicodedata.normalize("NFKC", text)
    if normalize_unicode_spaces:
        text = "".join(" " if ord(c) in FOLDED_SPACES else c for c in text)
    if normalize_punctuation:
        text = "".join(PUNCT.get(ord(c), c) for c in text)
    if lowercase:
        text = text.lower()  # default full mapping with Final_Sigma, like ICU's root locale
    if collapse_whitespaces:
        text = re.sub("[ \t]+", " ", text)
    if strip_whitespace:
        text = text.strip()
    return "".join(ref_escape(text, space_char))


def prefix_counts_one_by_one(text):
    return [len(unicodedata.normalize("NFKC", text[:k])) for k in range(len(text) + 1)]


def prefix_counts_carried(text):
    # NFKC(NFKC(x) + c) == NFKC(x + c): each prefix from the one before, so a
    # long run of marks is not re-sorted from scratch at every step.
    counts, form = [0], ""
    for c in text:
        form = unicodedata.normalize("NFKC", form + c)
        counts.append(len(form))
    return counts


def ref_alignment(text, space_char=MS, normalize_unicode=True, normalize_unicode_spaces=True,
                  normalize_punctuation=False, lowercase=False, collapse_whitespaces=False,
                  strip_whitespace=False, prefix_counts=prefix_counts_one_by_one):
    """The aligned normalization, step by step, with prefixes normalized one by one."""
    n = len(text)
    cur = [(c, i, i + 1) for i, c in enumerate(text)]
    if normalize_unicode:
        norm = unicodedata.normalize("NFKC", text)
        if norm != text:
            p = prefix_counts(text)
            ranges = [[0, 0] for _ in norm]
            for i in range(n):
                a, b = p[i], p[i + 1]
                if b > a:
                    for q in range(a, min(b, len(norm))):
                        ranges[q] = [i, i + 1]
                else:
                    for q in range(min(a, len(norm))):
                        if ranges[q][1] == i:
                            ranges[q][1] = i + 1
            cur = [(c, s, e) if s != e else (c, 0, n) for c, (s, e) in zip(norm, ranges)]
    if normalize_unicode_spaces:
        cur = [(" " if ord(c) in FOLDED_SPACES else c, s, e) for c, s, e in cur]
    if normalize_punctuation:
        cur = [(r, s, e) for c, s, e in cur for r in PUNCT.get(ord(c), c)]
    if lowercase:
        cur = [(r, s, e) for c, s, e in cur for r in c.lower()]
    if collapse_whitespaces:
        out = []
        for c, s, e in cur:
            if c in " \t" and out and out[-1][0] == " " and out[-1][3]:
                out[-1] = (" ", out[-1][1], e, True)
            else:
                out.append((" " if c in " \t" else c, s, e, c in " \t"))
        cur = [(c, s, e) for c, s, e, _ in out]
    if strip_whitespace:
        while cur and ord(cur[0][0]) in STRIP_SET:
            cur.pop(0)
        while cur and ord(cur[-1][0]) in STRIP_SET:
            cur.pop()
    chars, spans = [], []
    for c, s, e in cur:
        for piece in ref_escape(c, space_char):
            for ch in piece:
                chars.append(ch)
                spans.append((s, e))
    return "".join(chars), spans


def test_reference_strip_set_is_pythons_whitespace():
    # The oracle relies on str.strip removing exactly the strip set.
    assert {c for c in range(sys.maxunicode + 1) if chr(c).isspace()} == STRIP_SET


# ---- edge cases ----------------------------------------------------------------

# (text, options, expected fast_normalize result)
CASES = [
    ("", {}, ""),
    ("a b", {}, "a" + MS + "b"),
    ("  a  ", {}, MS * 2 + "a" + MS * 2),
    ("x\u2581y", {}, "x" + E0 + E1 + "y"),
    ("x\ue000y", {}, "x" + E0 + E0 + "y"),
    ("x\ue001y", {}, "x\ue001y"),
    ("\ue000\ue001\u2581 ", {}, E0 + E0 + E1 + E0 + E1 + MS),
    ("a b", {"space_char": " "}, "a" + E0 + E1 + "b"),
    ("a_b c", {"space_char": "_"}, "a" + E0 + E1 + "b_c"),
    ("a\u00e9b c\u00e9", {"space_char": "\u00e9"}, "a" + E0 + E1 + "b\u00e9c" + E0 + E1),
    ("\U0001f600 \U0001f600", {"space_char": "\U0001f600"}, E0 + E1 + "\U0001f600" + E0 + E1),
    ("\ufb01", {}, "fi"),
    ("\uff21", {}, "A"),
    ("e\u0301", {}, "\u00e9"),
    ("\u00a0", {"normalize_unicode_spaces": False}, MS),  # NFKC already makes it a space
    ("\u1680", {"normalize_unicode_spaces": False}, "\u1680"),
    ("\u1680", {}, MS),
    ("\u3000\u2009\u202f", {"normalize_unicode": False}, MS * 3),
    ("\u0085\u2028\u2029\u200b\ufeff\t\n", {}, "\u0085\u2028\u2029\u200b\ufeff\t\n"),
    ("\u2026", {"normalize_unicode": False, "normalize_punctuation": True}, "..."),
    ("\u201b\u201f\u2015", {"normalize_unicode": False, "normalize_punctuation": True}, "\u201b\u201f\u2015"),
    ("\u2013\u2014\u2212\u2018\u2019\u201a\u201c\u201d\u201e",
     {"normalize_punctuation": True}, "---'''\"\"\""),
    ("\u2018x\u2019", {}, "\u2018x\u2019"),
    ("\u03a3\u0391\u03a3", {"lowercase": True}, "\u03c3\u03b1\u03c2"),
    ("\u03a3", {"lowercase": True}, "\u03c3"),
    ("\u0130", {"lowercase": True}, "i\u0307"),
    ("ABC", {"lowercase": True}, "abc"),
    # Final_Sigma sees across the ASCII part and its case-ignorable characters.
    ("A\u03a3", {"lowercase": True}, "a\u03c2"),
    ("A.'\u03a3", {"lowercase": True}, "a.'\u03c2"),
    (".'\u03a3", {"lowercase": True}, ".'\u03c3"),
    ("A \u03a3", {"lowercase": True}, "a" + MS + "\u03c3"),
    ("A\u03a3B", {"lowercase": True}, "a\u03c3b"),
    ("HELLO \u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3!", {"lowercase": True},
     "hello" + MS + "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2!"),
    ("a \t  b", {"collapse_whitespaces": True}, "a" + MS + "b"),
    ("\t", {"collapse_whitespaces": True}, MS),
    ("a\n\nb", {"collapse_whitespaces": True}, "a\n\nb"),
    ("a \u000b\u000c\r b", {"collapse_whitespaces": True}, "a" + MS + "\u000b\u000c\r" + MS + "b"),
    ("a \u2003 b", {"collapse_whitespaces": True, "normalize_unicode": False,
                    "normalize_unicode_spaces": False}, "a" + MS + "\u2003" + MS + "b"),
    ("\u001c \t", {"strip_whitespace": True}, ""),
    (" a  b ", {"strip_whitespace": True}, "a" + MS * 2 + "b"),
    ("\u3000\u0085a\u2029", {"strip_whitespace": True, "normalize_unicode": False,
                             "normalize_unicode_spaces": False}, "a"),
    ("\u200ba\u200b", {"strip_whitespace": True}, "\u200ba\u200b"),
    (" \ta \tb \t ", {"collapse_whitespaces": True, "strip_whitespace": True}, "a" + MS + "b"),
]


@pytest.mark.parametrize("text,options,expected", CASES)
def test_edge_cases(text, options, expected):
    assert fast_normalize(text, **options) == expected
    assert ref_normalize(text, **options) == expected
    aligned, spans = fast_normalize_with_alignment(text, **options)
    assert len(spans) == len(aligned)
    # The aligned form lowercases sigma without context.
    assert aligned == expected.replace("\u03c2", "\u03c3")


@pytest.mark.parametrize("text,options,expected", [
    ("", {}, ("", [])),
    ("a b", {}, ("a" + MS + "b", [(0, 1), (1, 2), (2, 3)])),
    ("\ufb01", {}, ("fi", [(0, 1), (0, 1)])),
    ("e\u0301", {}, ("\u00e9", [(0, 2)])),
    ("xy\u2581z", {}, ("xy" + E0 + E1 + "z", [(0, 1), (1, 2), (2, 3), (2, 3), (3, 4)])),
    ("q\ue000", {}, ("q" + E0 + E0, [(0, 1), (1, 2), (1, 2)])),
    ("a  b", {"collapse_whitespaces": True}, ("a" + MS + "b", [(0, 1), (1, 3), (3, 4)])),
    ("  a ", {"strip_whitespace": True}, ("a", [(2, 3)])),
    ("\u03a3\u0391\u03a3", {"lowercase": True}, ("\u03c3\u03b1\u03c3", [(0, 1), (1, 2), (2, 3)])),
    ("\u0130", {"lowercase": True}, ("i\u0307", [(0, 1), (0, 1)])),
    ("\u2026", {"normalize_unicode": False, "normalize_punctuation": True},
     ("...", [(0, 1)] * 3)),
    ("\u2026", {}, ("...", [(0, 1)] * 3)),
    ("a\u00a0\u00a0b", {"collapse_whitespaces": True}, ("a" + MS + "b", [(0, 1), (1, 3), (3, 4)])),
    ("\u1100\u1161\u11a8!", {}, ("\uac01!", [(0, 3), (3, 4)])),
    ("\u00c5\u0323", {}, ("\u1ea0\u030a", [(0, 1), (1, 2)])),
    ("\u00e9\u0301x", {"normalize_unicode": False}, ("\u00e9\u0301x", [(0, 1), (1, 2), (2, 3)])),
])
def test_alignment_cases(text, options, expected):
    assert fast_normalize_with_alignment(text, **options) == expected
    assert ref_alignment(text, **options) == expected


def test_reserved_space_char_fails_before_looking_at_text():
    for fn in FUNCTIONS:
        for sc in (E0, E1):
            for text in ("", "a b"):
                with pytest.raises(ValueError) as info:
                    fn(text, space_char=sc)
                assert str(info.value) == RESERVED_MSG
                assert not getattr(info.value, "__notes__", None)


# ---- argument conventions --------------------------------------------------------

def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_signature(fn):
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["text", "space_char", *FLAGS]
    assert sig.parameters["text"].default is inspect.Parameter.empty
    assert sig.parameters["space_char"].default == MS
    for name, value in DEFAULT_FLAGS.items():
        assert sig.parameters[name].default is value


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_arguments_by_position_and_keyword(fn):
    text = " \u0391\u03a3\u2026  \u00a0x "
    values = [" ", False, False, True, True, True, True]
    by_pos = fn(text, *values)
    by_kw = fn(text=text, **dict(zip(["space_char", *FLAGS], values)))
    mixed = fn(text, " ", False, lowercase=True, normalize_unicode_spaces=False,
               normalize_punctuation=True, collapse_whitespaces=True, strip_whitespace=True)
    assert by_pos == by_kw == mixed
    assert fn(text) == fn(text, MS, *DEFAULT_FLAGS.values())


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("kwargs,exc,message,param", [
    ({"text": b"abc"}, TypeError, None, "text"),
    ({"text": None}, TypeError, None, "text"),
    ({"text": "a\ud800b"}, UnicodeEncodeError, None, "text"),
    ({"text": "a", "space_char": None}, TypeError, None, "space_char"),
    ({"text": "a", "space_char": 32}, TypeError, None, "space_char"),
    ({"text": "a", "space_char": ""}, ValueError, "expected a string of length 1", "space_char"),
    ({"text": "a", "space_char": "ab"}, ValueError, "expected a string of length 1", "space_char"),
    ({"text": "a", "space_char": "e\u0301"}, ValueError, "expected a string of length 1", "space_char"),
    *[({"text": "a", flag: bad}, TypeError, None, flag)
      for flag in FLAGS for bad in (None, 0, 1, "yes")],
    # Conversion runs in parameter order and before the reserved-character check.
    ({"text": "a", "space_char": "ab", "lowercase": None}, ValueError,
     "expected a string of length 1", "space_char"),
    ({"text": "a", "space_char": E0, "strip_whitespace": 1}, TypeError, None, "strip_whitespace"),
    ({"text": 5, "space_char": E0}, TypeError, None, "text"),
])
def test_conversion_errors(fn, kwargs, exc, message, param):
    with pytest.raises(exc) as info:
        fn(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert f"while processing '{param}'" in notes(info)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_argument_matching_errors(fn):
    with pytest.raises(TypeError, match="text"):
        fn()
    with pytest.raises(TypeError):
        fn("a", bogus=True)
    with pytest.raises(TypeError):
        fn("a", text="b")
    with pytest.raises(TypeError):
        fn("a", MS, True, True, False, False, False, False, "extra")


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_str_subclass_accepted_and_result_is_plain_str(fn):
    class S(str):
        pass

    r = fn(S("A b"), S("_"), lowercase=True)
    text = r[0] if isinstance(r, tuple) else r
    assert type(text) is str and text == "a_b"


# ---- differential checks -----------------------------------------------------------

# Every combination of the six flags, and a few space characters.
FLAG_COMBOS = [dict(zip(FLAGS, bits)) for bits in itertools.product((False, True), repeat=6)]
SPACE_CHARS = [MS, " ", "_", "\u00e9", "\U0001f600"]


def check_alignment(text, options):
    normalized = fast_normalize(text, **options)
    aligned, spans = fast_normalize_with_alignment(text, **options)
    assert len(aligned) == len(spans) == len(normalized)
    for a, b in zip(normalized, aligned):
        assert a == b or (a == "\u03c2" and b == "\u03c3" and options.get("lowercase"))
    for s, e in spans:
        assert type(s) is int and type(e) is int
        assert 0 <= s < e <= len(text)
    return aligned, spans


@pytest.mark.parametrize("options", FLAG_COMBOS, ids=lambda o: "".join("01"[v] for v in o.values()))
def test_multilingual_sample_matches_reference(options):
    for sc in SPACE_CHARS:
        opts = dict(options, space_char=sc)
        for line in SAMPLE_LINES:
            assert fast_normalize(line, **opts) == ref_normalize(line, **opts), (line, opts)
        assert fast_normalize(MULTILINGUAL, **opts) == ref_normalize(MULTILINGUAL, **opts)
    for line in SAMPLE_LINES:
        aligned = check_alignment(line, options)
        if len(line) <= 200:
            assert aligned == ref_alignment(line, **options), line


def assigned(c):
    # Python's tables (unidata_version) are older than the library's; keep to
    # characters assigned in both.
    return unicodedata.category(c) not in ("Cn", "Cs")


INTERESTING = (
    [chr(c) for c in sorted(FOLDED_SPACES | STRIP_SET)]
    + [" ", "\t", " ", " ", "\n", "\u200b", "\ufeff", "\u180e"]
    + [MS, MS, E0, E0, E1, "\u2582", "_"]
    + ["\u0301", "\u0323", "\u0307", "\u0345", "\u0344", "\u0f73", "\u05b4", "\u093c", "\u0e48",
       "\u1dc0", "\u20dd", "\u302a", "\u3099", "\u309a", "\ufe0f", "\u200d"]
    + ["\u1100", "\u1161", "\u11a8", "\uac00", "\u3131", "\u1112", "\u119e"]
    + ["\u03a3", "\u03a3", "\u03c3", "\u03c2", "\u0391", "\u0130", "I", "i", "A", "z", ".", "'", ":"]
    + ["\ufb01", "\uff21", "\u2026", "\u00bd", "\u2460", "\u3300", "\u1e9e", "\u00df", "\u0149",
       "\u01c5", "\u2163", "\u33cf", "\ufdfa", "\ufb2c", "\U0001d400", "\u212b", "\u2126"]
    + [chr(c) for c in PUNCT] + ["\u2015", "\u201b", "\u201f"]
    + ["e", "o", "a", "\u00e9", "\u0915", "\u0628", "\u05e9", "\u0e01", "\u4e2d", "\U0001f44d",
       "\U0001f3fd", "\U0001f1e9", "\U00020000", "\U000e0041", "\U0010fffd", "\x00", "\x7f"]
)
chars = st.one_of(
    st.sampled_from(INTERESTING),
    st.characters(exclude_categories=("Cs", "Cn")),
).filter(assigned)
texts = st.lists(chars, max_size=24).map("".join)
options_st = st.fixed_dictionaries(
    {"space_char": st.sampled_from(SPACE_CHARS + ["\u0301", "\t", "a"]),
     **{f: st.booleans() for f in FLAGS}}
)


@settings(max_examples=600, deadline=None)
@given(texts, options_st)
def test_random_text_matches_reference(text, options):
    assert fast_normalize(text, **options) == ref_normalize(text, **options)


@settings(max_examples=600, deadline=None)
@given(texts, options_st)
def test_random_alignment_matches_reference(text, options):
    check_alignment(text, options)
    assert fast_normalize_with_alignment(text, **options) == ref_alignment(text, **options)


@settings(max_examples=200, deadline=None)
@given(st.text(st.characters(max_codepoint=0x7F), max_size=64), options_st)
def test_random_ascii_matches_reference(text, options):
    assert fast_normalize(text, **options) == ref_normalize(text, **options)
    assert fast_normalize_with_alignment(text, **options) == ref_alignment(text, **options)


def test_long_texts():
    # Longer than any small buffer, with an ASCII prefix far ahead of the first non-ASCII byte.
    body = ("Word Word\tWORD  " * 500) + "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3 e\u0301 "
    for options in FLAG_COMBOS[::7]:
        assert fast_normalize(body, **options) == ref_normalize(body, **options)
        check_alignment(body, options)
    marks = "a" + "\u0301\u0323" * 300 + " b"
    assert fast_normalize(marks) == ref_normalize(marks)
    assert fast_normalize_with_alignment(marks) == ref_alignment(marks)


def test_long_runs_of_combining_marks_align():
    # Runs of marks with different combining classes, some composing with the
    # letter before them: each prefix needs reordering, and a prefix table
    # built by normalizing every prefix from scratch took minutes here.
    for text in ["x a" + "\u0301\u0323" * 2000 + " b", "\u0301\u0308\u0323\u0345" * 1500 + "\u03b9",
                 "\u1100" + "\u1161\u11a8" * 1500]:
        options = {"collapse_whitespaces": True, "lowercase": True}
        assert fast_normalize_with_alignment(text, **options) == ref_alignment(
            text, **options, prefix_counts=prefix_counts_carried)
        check_alignment(text, options)


# ---- the Unicode conformance file ----------------------------------------------------

CONFORMANCE = pathlib.Path("/usr/share/unicode/NormalizationTest.txt.bz2")


@pytest.mark.skipif(not CONFORMANCE.exists(), reason="the unicode-data package is not installed")
def test_nfkc_conformance_file():
    # Every column of a line normalizes to its NFKC column (the fourth). Only
    # NFKC runs here; lines whose NFKC form holds a space or one of the
    # metaspace characters are left out, since the last step rewrites those.
    untouched = {" ", MS, E0, E1}
    checked = 0
    for raw in bz2.decompress(CONFORMANCE.read_bytes()).decode("utf-8").splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line or line.startswith("@"):
            continue
        cols = ["".join(chr(int(cp, 16)) for cp in col.split()) for col in line.split(";")[:5]]
        nfkc = cols[3]
        if untouched & set(nfkc):
            continue
        for col in cols:
            assert fast_normalize(col, normalize_unicode_spaces=False) == nfkc, (raw, col)
        checked += 1
    assert checked > 15000
