"""FastTokenizer's vocabulary access and save(): against a dict built in
Python, the trainer's own writer (json.dumps) and both readers (the json
module with the constructor, and the flat interface's quillstem_create)."""
import ctypes
import json
import math
import os
import pathlib
import random
import struct

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_VOCAB = ROOT / "data" / "default_vocab.json"
MULTILINGUAL = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
# Tokens a JSON writer has to escape or must leave alone.
AWKWARD = ['"', "\\", "a\"b\\c", "\n", "\t\r", "\x00", "\x01\x1f", "\x7f", "é", "\u2028", "\u2581x",
           "\ue000", "😀", "日本", "<|bos|>", "</s>", "\u0301"]


def trainer_file(entries):
    """The bytes examples/train_unigram.py writes for [token, log_p, id] entries."""
    body = ",\n".join(json.dumps(list(e), ensure_ascii=False) for e in entries)
    return ("[\n" + body + "\n]\n").encode("utf-8")


def random_score(rng):
    """Finite doubles of every shape repr can take: fixed, exponent, signed zero, extremes."""
    kind = rng.randrange(5)
    if kind == 0:
        return round(-rng.random() * 20, rng.randrange(1, 8))
    if kind == 1:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 1e-4, 1e-5, -1.5e-7, 5e-324, 1.7976931348623157e308, 123.0])
    if kind == 2:
        return -rng.random() * 10 ** rng.randrange(-30, 30)
    while True:  # any finite bit pattern
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            return x


def random_vocab(rng, n=300):
    tokens = set(AWKWARD)
    while len(tokens) < n:
        tokens.add("".join(rng.choice("abcé日▁ \"\\\n😀") for _ in range(rng.randrange(1, 5))))
    tokens = sorted(tokens)
    rng.shuffle(tokens)
    # ids repeat now and then: nothing requires them to be unique
    return [(t, random_score(rng), rng.randrange(n // 2) if rng.random() < 0.2 else n + i)
            for i, t in enumerate(tokens)]


def expected_listing(vocab):
    last = {}
    for token, log_p, token_id in vocab:
        last[token] = (float(log_p), int(token_id))  # the last occurrence wins
    return sorted(((t, lp, i) for t, (lp, i) in last.items()), key=lambda e: (e[2], e[0]))


def same_floats(a, b):
    return [struct.pack("<d", x) for x in a] == [struct.pack("<d", x) for x in b]


@pytest.fixture(scope="module")
def default_vocab():
    return [tuple(e) for e in json.loads(DEFAULT_VOCAB.read_text(encoding="utf-8"))]


# ---- vocabulary access ------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_vocabulary_access_against_a_dict(seed):
    rng = random.Random(seed)
    vocab = random_vocab(rng)
    vocab += [vocab[3][:2] + (7,), vocab[10]]  # a token again: its last occurrence counts
    tok = qc.FastTokenizer(vocab)
    listing = expected_listing(vocab)

    assert tok.vocab_size == len(listing)
    got = tok.get_vocab()
    assert [(t, i) for t, _, i in got] == [(t, i) for t, _, i in listing]
    assert same_floats([lp for _, lp, _ in got], [lp for _, lp, _ in listing])
    assert all(type(e) is tuple and type(e[1]) is float and type(e[2]) is int for e in got)
    for token, _, token_id in listing:
        assert tok.token_to_id(token) == token_id
    by_id = {}
    for token, _, token_id in listing:
        by_id.setdefault(token_id, token)  # listing is sorted: the first is the smallest
    for token_id in set(by_id) | {0, 1, 10**6}:
        assert tok.id_to_token(token_id) == by_id.get(token_id)
    for absent in ["", "zzz", "ab\x00", "▁" * 9]:
        if absent not in {t for t, _, _ in listing}:
            assert tok.token_to_id(absent) is None
    # the listing is what the constructor takes, in any order
    shuffled = list(got)
    rng.shuffle(shuffled)
    assert qc.FastTokenizer(shuffled).get_vocab() == got


def test_prefixes_of_tokens_are_not_tokens():
    tok = qc.FastTokenizer([("abc", -1.0, 4)])
    assert [tok.token_to_id(t) for t in ["a", "ab", "abc", "abcd"]] == [None, None, 4, None]


def test_empty_and_refilled_tokenizer():
    tok = qc.FastTokenizer()
    assert (tok.vocab_size, tok.get_vocab(), tok.id_to_token(0), tok.token_to_id("a")) == (0, [], None, None)
    tok.from_vocab([("b", -1.0, 2), ("a", -2.0, 1)])
    assert tok.get_vocab() == [("a", -2.0, 1), ("b", -1.0, 2)] and tok.id_to_token(2) == "b"
    # a failing from_vocab keeps the entries before the failure, and the listing says so
    with pytest.raises(ValueError, match="token must not be empty"):
        tok.from_vocab([("c", -1.0, 5), ("", 0.0, 6), ("d", -1.0, 7)])
    assert tok.get_vocab() == [("c", -1.0, 5)] and tok.vocab_size == 1 and tok.id_to_token(1) is None


def test_default_vocabulary_listing_is_the_file(default_vocab):
    tok = qc.FastTokenizer(default_vocab)
    assert tok.get_vocab() == default_vocab
    assert all(tok.id_to_token(i) == t and tok.token_to_id(t) == i for t, _, i in default_vocab)


@pytest.mark.parametrize("call, exc, message", [
    (lambda t: t.token_to_id(5), TypeError, "not an instance of 'str'"),
    (lambda t: t.token_to_id(b"a"), TypeError, "not an instance of 'str'"),
    (lambda t: t.token_to_id(None), TypeError, "not an instance of 'str'"),
    (lambda t: t.id_to_token("1"), TypeError, "cannot be interpreted as an integer"),
    (lambda t: t.id_to_token(1.0), TypeError, "cannot be interpreted as an integer"),
    (lambda t: t.id_to_token(None), TypeError, "cannot be interpreted as an integer"),
    (lambda t: t.id_to_token(), TypeError, "missing"),
    (lambda t: t.get_vocab(1), TypeError, "takes"),
    (lambda t: setattr(t, "vocab_size", 3), AttributeError, "vocab_size"),
    (lambda t: delattr(t, "vocab_size"), AttributeError, "vocab_size"),
])
def test_wrong_arguments_are_refused(call, exc, message):
    tok = qc.FastTokenizer([("a", -1.0, 1)])
    with pytest.raises(exc, match=message):
        call(tok)
    assert tok.get_vocab() == [("a", -1.0, 1)]


@pytest.mark.parametrize("token_id", [-1, -(2**70), 2**32, 2**64, 2**100])
def test_ids_outside_32_bits_are_nobodys(token_id):
    tok = qc.FastTokenizer([("a", -1.0, 2**32 - 1), ("b", -1.0, 0)])
    assert tok.id_to_token(token_id) is None
    assert tok.id_to_token(2**32 - 1) == "a" and tok.id_to_token(True) is None and tok.id_to_token(False) == "b"


# ---- save ------------------------------------------------------------------------------------


def test_saving_the_default_vocabulary_writes_the_trainers_file(tmp_path, default_vocab):
    path = tmp_path / "vocab.json"
    qc.FastTokenizer(default_vocab).save(path)
    assert path.read_bytes() == DEFAULT_VOCAB.read_bytes()


@pytest.mark.parametrize("seed", range(4))
def test_saved_file_is_the_trainers_format_and_reads_back_exactly(tmp_path, seed):
    rng = random.Random(seed)
    tok = qc.FastTokenizer(random_vocab(rng))
    path = tmp_path / "v.json"
    tok.save(str(path))
    data = path.read_bytes()
    assert data == trainer_file(tok.get_vocab())
    loaded = json.loads(data)
    assert same_floats([e[1] for e in loaded], [e[1] for e in tok.get_vocab()])
    assert qc.FastTokenizer([tuple(e) for e in loaded]).get_vocab() == tok.get_vocab()


def test_the_flat_interface_reads_a_saved_file(tmp_path, default_vocab):
    lib = ctypes.CDLL(qc.__file__)
    lib.quillstem_create.argtypes = [ctypes.c_char_p]
    lib.quillstem_create.restype = ctypes.c_void_p
    lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
    u32p = ctypes.POINTER(ctypes.c_uint32)
    lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.POINTER(u32p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_encode.restype = ctypes.c_int32
    lib.quillstem_free_tokens.argtypes = [u32p, ctypes.c_size_t]
    # shuffled input, saved in id order: the flat reader wants ids 0..n-1 and "<|unk|>"
    shuffled = list(default_vocab)
    random.Random(5).shuffle(shuffled)
    tok = qc.FastTokenizer(shuffled)
    path = tmp_path / "v.json"
    tok.save(path)
    handle = lib.quillstem_create(path.read_bytes())
    assert handle
    try:
        for line in MULTILINGUAL:
            data = line.encode("utf-8")
            ids, count = u32p(), ctypes.c_size_t()
            assert lib.quillstem_encode(handle, data, len(data), ctypes.byref(ids), ctypes.byref(count)) == 0
            try:
                assert [ids[i] for i in range(count.value)] == tok.encode_ids(line)
            finally:
                lib.quillstem_free_tokens(ids, count.value)
    finally:
        lib.quillstem_destroy(handle)


def test_save_takes_every_path_form_and_replaces_the_file(tmp_path):
    tok = qc.FastTokenizer([("a", -1.0, 0)])
    for i, path in enumerate([tmp_path / "p.json", str(tmp_path / "s.json"), os.fsencode(tmp_path / "b.json")]):
        tok.save(path)
        assert json.loads(pathlib.Path(os.fsdecode(path)).read_text()) == [["a", -1.0, 0]]
    target = tmp_path / "p.json"
    target.write_text("old")
    qc.FastTokenizer([("b", -2.5, 1)]).save(target)
    assert json.loads(target.read_text()) == [["b", -2.5, 1]]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.json", "p.json", "s.json"]  # no temporaries


def test_save_to_a_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    qc.FastTokenizer([("a", -1.0, 0)]).save("rel.json")
    assert (tmp_path / "rel.json").exists()


@pytest.mark.parametrize("make_path, exc", [
    (lambda d: d / "missing" / "v.json", FileNotFoundError),
    (lambda d: d / "adir", IsADirectoryError),
    (lambda d: d / "afile" / "v.json", NotADirectoryError),
    (lambda d: "", FileNotFoundError),
])
def test_failed_save_names_the_file_and_leaves_nothing(tmp_path, make_path, exc):
    (tmp_path / "adir").mkdir()
    (tmp_path / "adir" / "keep").write_text("x")
    (tmp_path / "afile").write_text("x")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    path = make_path(tmp_path)
    with pytest.raises(exc) as info:
        qc.FastTokenizer([("a", -1.0, 0)]).save(path)
    assert isinstance(info.value, OSError) and info.value.filename == os.fspath(path)  # as open() names it
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("path, exc, message", [
    (5, TypeError, "os.PathLike"),
    (None, TypeError, "os.PathLike"),
    ("a\x00b", ValueError, "embedded null"),
    (b"a\x00b", ValueError, "embedded null"),
])
def test_save_refuses_what_is_no_path(path, exc, message):
    with pytest.raises(exc, match=message):
        qc.FastTokenizer().save(path)
