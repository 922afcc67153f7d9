"""A huge document cut into pieces (quillstem_tools.pieces): the pieces' ids, one after
another, are the document's ids, for real multilingual text and hostile random text."""
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import quillstem_core as qc
from quillstem_tools.pieces import Cutter, InvalidUtf8, cut_points, decode_parts

ROOT = Path(__file__).resolve().parents[2]
VOCAB = ROOT / "data" / "default_vocab.json"
TEXT = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")

pytestmark = pytest.mark.skipif(not VOCAB.exists(), reason="no data/default_vocab.json")


@pytest.fixture(scope="module")
def tok():
    return qc.FastTokenizer([tuple(e) for e in json.loads(VOCAB.read_text(encoding="utf-8"))])


def every_cut(text):
    """The text cut at every place the cutter may cut (pieces of one character ask for all)."""
    return cut_points(text, 1)


def assert_same_ids(tok, text, pieces):
    assert "".join(pieces) == text
    whole = tok.encode_ids(text)
    assert [i for p in pieces for i in tok.encode_ids(p)] == whole


# Characters that meet at a cut: the cut's own neighbours, what joins (marks, ZWJ,
# variation selectors, modifiers, regional indicators, Hangul jamo, prepend),
# what normalizes into the pattern's syntax (full-width "<" and "|", U+226E, U+2581,
# U+E000), whitespace of every kind, and pieces of URLs, e-mails, hashtags and
# control tokens.
ALPHABET = list(" \t\n\r\x0b\x0c\x1c\x85\u2028\u00a0\u3000 ab.-_@#:/<|>'’0x1") + [
    "\u0301", "\u0338", "\u200d", "\ufe0f", "\U0001F3FD", "\U0001F1E9", "\U0001F1EA", "\u1100", "\u1161",
    "\u0600", "\u0915", "\u094d", "\uff1c", "\uff5c", "\ufe64", "\u226e", "\u2581", "\ue000", "\ue001",
    "\u4e2d", "\u3042", "\uac00", "\U0001F44D", "\u2764", "\u00e9", "\u0130", "\u00bd", "\ufb01", "\U0001D400",
    "ß", "Σ", "ς", "١", "\u200b", "\u3001", "\u3002", "\u3099", "\u309b", "\u3042", "\u30ab", "\u11a8",
    "\u0d4e", "\ufdfa", "\u0149", "\u00aa", "\u2460", "\uff01", "\u0600",
]
WORDS = ["<|endoftext|>", "<|a b|>", "https://ex.am/p?q=1", "a@b.cd", "#tag", "@who", "0x1F", "0b101",
         "don't", "I’m", "123456", "▁▁", "<", "|", "＜｜x", "< |", "<|", "|>"]


def hostile(rng, n):
    parts = []
    while sum(map(len, parts)) < n:
        parts.append(rng.choice(WORDS) if rng.random() < 0.15 else rng.choice(ALPHABET))
    return "".join(parts)


def test_multilingual_text_cut_everywhere_it_may_be(tok):
    pieces = every_cut(TEXT)
    assert len(pieces) > 100  # a real text offers many places
    assert_same_ids(tok, TEXT, pieces)
    for line in TEXT.splitlines():
        assert_same_ids(tok, line, every_cut(line))


def test_hostile_random_text_cut_everywhere_it_may_be(tok):
    rng = random.Random(2026)
    for _ in range(400):
        text = hostile(rng, rng.randrange(1, 300))
        assert_same_ids(tok, text, every_cut(text))


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(ALPHABET + WORDS), max_size=80), st.integers(1, 40))
def test_any_text_any_piece_size(tok, parts, piece_chars):
    text = "".join(parts)
    assert_same_ids(tok, text, cut_points(text, piece_chars))


@settings(max_examples=200, deadline=None)
@given(st.text(max_size=120), st.integers(1, 30))
def test_arbitrary_unicode(tok, text, piece_chars):
    text = text.encode("utf-8", "replace").decode("utf-8", "replace") if any(
        0xD800 <= ord(c) < 0xE000 for c in text) else text
    assert_same_ids(tok, text, cut_points(text, piece_chars))


@pytest.mark.parametrize("text,cuts", [
    ("ab cd ef", ["ab", " cd", " ef"]),
    ("a  b", ["a", "  b"]),                      # a space after a space is no place
    ("é b ｂ c", ["é", " b", " ｂ", " c"]),        # any letter or digit of the BMP before a space
    ("中文。中文、かな。ｶ", ["中文。", "中文、", "かな。ｶ"]),  # CJK after U+3001, U+3002
    ("<|x y z|> w", ["<|x y z|>", " w"]),         # nor inside a possible control token
    ("＜｜x y｜a z", ["＜｜x y｜a", " z"]),        # ... also in compatibility forms
    ("<|x\ty z", ["<|x\ty", " z"]),              # a tab ends a control token's body
    ("a< b| c", ["a< b| c"]),                    # "<" and "|" before a space: no place
])
def test_places(text, cuts):
    assert every_cut(text) == cuts


def test_what_may_come_before_a_cut_space():
    """A letter or digit the cutter accepts before a space normalizes to a form that
    ends in neither a space nor U+2581."""
    import unicodedata
    from quillstem_tools.pieces import _X
    for cp in range(0x10000):
        c = chr(cp)
        if _X.fullmatch(c):
            form = unicodedata.normalize("NFKC", c)
            assert not form[-1].isspace() and form[-1] != "\u2581", hex(cp)


def test_parts_fed_one_by_one_give_pieces_with_the_same_ids(tok):
    rng = random.Random(7)
    for _ in range(100):
        text = hostile(rng, 400)
        for piece_chars in (1, 7, 50):
            cutter = Cutter(piece_chars)
            pieces, i = [], 0
            while i < len(text):
                step = rng.randrange(1, 60)
                pieces += cutter.feed(text[i:i + step])
                i += step
            pieces.append(cutter.finish())
            assert_same_ids(tok, text, pieces)


def test_a_long_stretch_without_places_is_joined_a_bounded_number_of_times():
    cutter = Cutter(100)
    joined = 0
    for _ in range(10_000):
        before = len(cutter.held)
        assert list(cutter.feed("x" * 10)) == []
        joined += len(cutter.held) > before
    assert joined < 40 and cutter.finish() == "x" * 100_000


def test_piece_size_is_kept_where_the_text_allows():
    text = "word " * 10000
    pieces = cut_points(text, 1000)
    assert max(map(len, pieces)) <= 1000 and len(pieces) >= 49
    assert cut_points("x" * 5000, 100) == ["x" * 5000]  # no place: one piece


def test_utf8_parts_keep_characters_whole():
    data = TEXT.encode("utf-8")
    for size in (1, 2, 3, 5, 64):
        chunks = [data[i:i + size] for i in range(0, len(data), size)]
        assert "".join(decode_parts(chunks)) == TEXT
    with pytest.raises(InvalidUtf8) as e:
        list(decode_parts([b"ab", b"c\xe2\x82", b"\xffd"]))
    assert e.value.at == 3
    assert "".join(decode_parts([b"a\xe2\x82", b"", b"\xacb\xe2"], "replace")) == "a€b\ufffd"


# ---- the corpus tool: a file read as one document, in pieces ----------------------------

def encode_files(tmp_path, contents, piece_chars, **options):
    from quillstem_tools import load_tokens
    from quillstem_tools.encode import encode_corpus
    d = tmp_path / f"in{len(list(tmp_path.glob('in*')))}"
    d.mkdir()
    for i, data in enumerate(contents):
        (d / f"{i}.txt").write_bytes(data)
    out = tmp_path / "out"
    encode_corpus([d], VOCAB, out, quiet=True, batch_bytes=3 * piece_chars, piece_chars=piece_chars, **options)
    ids, offsets = load_tokens(out)
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


@pytest.mark.parametrize("piece_chars", [16, 100, 1 << 20])
def test_encode_a_file_in_pieces_gives_its_ids(tok, tmp_path, piece_chars):
    rng = random.Random(piece_chars)
    big = (TEXT * 3) + hostile(rng, 3000)
    small = "a small one"
    docs = encode_files(tmp_path, [big.encode(), small.encode(), b"", (TEXT + "\u2581").encode()], piece_chars)
    assert docs == [tok.encode_ids(big), tok.encode_ids(small), tok.encode_ids(TEXT + "\u2581")]
    docs = encode_files(tmp_path, [big.encode(), small.encode()], piece_chars, eos=7)
    assert docs == [tok.encode_ids(big) + [7], tok.encode_ids(small) + [7]]


@pytest.mark.parametrize("errors", ["fail", "skip", "replace"])
def test_invalid_utf8_in_a_file_read_in_pieces(tok, tmp_path, errors):
    from quillstem_tools.errors import ToolError
    data = ("word " * 100).encode() + b"\xff" + ("tail " * 100).encode()
    if errors == "fail":
        with pytest.raises(ToolError, match=r"invalid UTF-8 at byte 500 "):
            encode_files(tmp_path, [data, b"ok"], 64, errors=errors)
        assert not list(tmp_path.glob("out.*"))
        return
    docs = encode_files(tmp_path, [data, b"ok"], 64, errors=errors)
    expected = [tok.encode_ids(data.decode("utf-8", "replace"))] if errors == "replace" else []
    assert docs == expected + [tok.encode_ids("ok")]


# ---- the memory bound ---------------------------------------------------------------------

HUGE_DOCUMENT = """
import os, random, resource, sys
sys.path.insert(0, sys.argv[1])
from quillstem_tools.encode import encode_corpus
from quillstem_tools import load_tokens
doc, vocab, mode = sys.argv[2], sys.argv[3], sys.argv[4]
words = open(sys.argv[5], encoding="utf-8").read().split()
rng = random.Random(5)
with open(doc + ".warm", "w", encoding="utf-8") as f:  # the worker pool and its buffers, made up front
    f.write(" ".join(rng.choices(words, k=1_500_000)))
encode_corpus([doc + ".warm"], vocab, doc + ".w", quiet=True)
with open(doc, "w", encoding="utf-8") as f:
    for _ in range(48):
        f.write(" ".join(rng.choices(words, k=150_000)) + " ")
size = os.path.getsize(doc)
with open("/proc/self/statm") as f:
    vm = int(f.read().split()[0]) * resource.getpagesize()
# Room for the document twice over: reading it whole needs about ten times.
resource.setrlimit(resource.RLIMIT_AS, (vm + 2 * size, resource.RLIM_INFINITY))
try:
    encode_corpus([doc], vocab, doc + ".out", quiet=True, **({} if mode == "pieces" else {"piece_chars": None}))
except MemoryError:
    print("MemoryError", size)
    sys.exit(0)
except Exception as e:
    print(type(e).__name__, str(e)[:100], size)
    sys.exit(0)
ids, offsets = load_tokens(doc + ".out")
print("ok", size, len(offsets) - 1, len(ids))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan")), reason="a sanitizer reserves its own memory")
def test_a_huge_document_is_encoded_in_twice_its_size(tmp_path):
    def run(mode):
        done = subprocess.run([sys.executable, "-c", HUGE_DOCUMENT, str(ROOT / "python"), str(tmp_path / "doc.txt"),
                               str(VOCAB), mode, str(ROOT / "tests" / "data" / "multilingual.txt")],
                              capture_output=True, text=True, timeout=900,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert done.returncode == 0, done.stderr
        return done.stdout.split()
    pieces = run("pieces")
    assert pieces[0] == "ok" and int(pieces[1]) > 40_000_000 and pieces[2] == "1", pieces
    whole = run("whole")  # the document read whole does not fit: the limit is real
    assert whole[0] != "ok", whole
