"""The flat C interface through ctypes: exports, the GGUF stream read back by
the `gguf` package's reader, and encode against FastTokenizer."""
import ctypes
import glob
import json
import os
import random
import shutil
import subprocess
import threading
import unicodedata

import numpy as np
import pytest

import quillstem_core as qc

gguf = pytest.importorskip("gguf")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
FUNCTIONS = (
    "quillstem_create",
    "quillstem_destroy",
    "quillstem_encode",
    "quillstem_export_gguf_vocab",
    "quillstem_free_tokens",
    "quillstem_free_buffer",
    "quillstem_last_error",
    "quillstem_create_from_file",
    "quillstem_decode",
    "quillstem_free_text",
    "quillstem_vocab_size",
    "quillstem_id_to_token",
    "quillstem_version",
    "quillstem_token_to_id",
    "quillstem_encode_batch",
    "quillstem_free_offsets",
)
ABSENT = 0xFFFFFFFF
MS = "\u2581"


def _find_library():
    path = os.environ.get("QUILLSTEM_LIB")
    if path:
        return path
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "libquillstem.so")), key=os.path.getmtime)
    if not found:
        pytest.skip("libquillstem.so not built (set QUILLSTEM_LIB or build into build/<dir>/)")
    return found[-1]  # the most recently built


def _bind(lib):
    u32p = ctypes.POINTER(ctypes.c_uint32)
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.quillstem_create.argtypes = [ctypes.c_char_p]
    lib.quillstem_create.restype = ctypes.c_void_p
    lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
    lib.quillstem_destroy.restype = None
    lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.POINTER(u32p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_encode.restype = ctypes.c_int32
    lib.quillstem_export_gguf_vocab.argtypes = [ctypes.c_char_p, ctypes.POINTER(u8p),
                                                ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_export_gguf_vocab.restype = ctypes.c_int32
    lib.quillstem_free_tokens.argtypes = [u32p, ctypes.c_size_t]
    lib.quillstem_free_tokens.restype = None
    lib.quillstem_free_buffer.argtypes = [u8p, ctypes.c_size_t]
    lib.quillstem_free_buffer.restype = None
    lib.quillstem_last_error.argtypes = []
    lib.quillstem_last_error.restype = ctypes.c_char_p
    lib.quillstem_create_from_file.argtypes = [ctypes.c_char_p]
    lib.quillstem_create_from_file.restype = ctypes.c_void_p
    lib.quillstem_decode.argtypes = [ctypes.c_void_p, u32p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p),
                                     ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_decode.restype = ctypes.c_int32
    lib.quillstem_free_text.argtypes = [ctypes.c_void_p]
    lib.quillstem_free_text.restype = None
    lib.quillstem_vocab_size.argtypes = [ctypes.c_void_p]
    lib.quillstem_vocab_size.restype = ctypes.c_size_t
    lib.quillstem_id_to_token.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_char_p),
                                          ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_id_to_token.restype = ctypes.c_int32
    lib.quillstem_version.argtypes = []
    lib.quillstem_version.restype = ctypes.c_char_p
    lib.quillstem_token_to_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, u32p]
    lib.quillstem_token_to_id.restype = ctypes.c_int32
    lib.quillstem_encode_batch.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                           ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t, ctypes.c_int,
                                           ctypes.POINTER(u32p), ctypes.POINTER(ctypes.POINTER(ctypes.c_size_t))]
    lib.quillstem_encode_batch.restype = ctypes.c_int32
    lib.quillstem_free_offsets.argtypes = [ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t]
    lib.quillstem_free_offsets.restype = None
    return lib


@pytest.fixture(scope="module")
def lib():
    return _bind(ctypes.CDLL(_find_library()))


class Handle:
    def __init__(self, lib, vocab_json):
        self.lib = lib
        self.ptr = lib.quillstem_create(vocab_json.encode())
        assert self.ptr, "quillstem_create refused the vocabulary"

    def encode(self, data):
        ids = ctypes.POINTER(ctypes.c_uint32)()
        count = ctypes.c_size_t(99)
        rc = self.lib.quillstem_encode(self.ptr, data, len(data), ctypes.byref(ids), ctypes.byref(count))
        try:
            assert bool(ids) == (count.value > 0)
            return rc, [ids[i] for i in range(count.value)]
        finally:
            self.lib.quillstem_free_tokens(ids, count.value)

    def close(self):
        self.lib.quillstem_destroy(self.ptr)
        self.ptr = None


def export(lib, path):
    buf = ctypes.POINTER(ctypes.c_uint8)()
    length = ctypes.c_size_t(0)
    rc = lib.quillstem_export_gguf_vocab(os.fsencode(path), ctypes.byref(buf), ctypes.byref(length))
    if rc != 0:
        assert not buf and length.value == 0, "out-values touched on failure"
        return rc, None
    try:
        return rc, ctypes.string_at(buf, length.value)
    finally:
        lib.quillstem_free_buffer(buf, length.value)


# ---- exports -------------------------------------------------------------------


def test_both_artifacts_export_the_flat_functions():
    for path in (_find_library(), qc.__file__):
        dll = ctypes.CDLL(path)
        for name in FUNCTIONS:
            assert hasattr(dll, name), f"{name} missing from {path}"


def test_extension_module_copy_works(tmp_path):
    ext = _bind(ctypes.CDLL(qc.__file__))
    h = Handle(ext, '[["<|unk|>", 0, 0], ["a", -1, 1]]')
    try:
        # "\u2581a" has no token: three byte tokens without ids for the metaspace, then "a"
        assert h.encode(b"a a") == (0, [1, 0, 0, 0, 1])
    finally:
        h.close()
    vocab = tmp_path / "v.json"
    vocab.write_text('[["a", -1]]')
    rc, stream = export(ext, vocab)
    assert rc == 0 and len(stream) == 405


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_library_needs_no_python_symbols():
    out = subprocess.run(["nm", "-D", "--undefined-only", _find_library()], capture_output=True, text=True,
                         check=True).stdout
    python_symbols = [line for line in out.splitlines() if line.split()[-1].startswith(("Py", "_Py"))]
    assert python_symbols == []
    defined = subprocess.run(["nm", "-D", "--defined-only", _find_library()], capture_output=True, text=True,
                             check=True).stdout
    exported = {line.split()[-1] for line in defined.splitlines() if line.split()[-2] == "T"}
    assert exported == set(FUNCTIONS)


# ---- GGUF stream through the gguf reader -------------------------------------------


def token_type_oracle(t):
    if len(t.encode()) == 6 and t.startswith("<0x") and t.endswith(">") and all(
            c in "0123456789abcdefABCDEF" for c in t[3:5]):
        return 6
    if t in ("<unk>", "<|unk|>"):
        return 2
    if t in ("<pad>", "<s>", "</s>", "<|bos|>", "<|eos|>", "<|pad|>"):
        return 3
    if t.startswith(("<|user_", "<|custom_")):
        return 4
    if t.startswith("<|") and t.endswith("|>"):  # the frames may overlap: "<|>"
        return 3
    return 1


SPECIALS = {"bos_token_id": ("<s>", "<|bos|>"), "eos_token_id": ("</s>", "<|eos|>"),
            "unknown_token_id": ("<unk>", "<|unk|>"), "padding_token_id": ("<pad>", "<|pad|>")}


def to_float32(values):
    # Integers go through long double, where those used here are exact, so
    # that they too are rounded to float32 only once.
    with np.errstate(over="ignore"):
        return np.array([np.longdouble(v) if isinstance(v, int) else np.float64(v) for v in values],
                        dtype=np.longdouble).astype(np.float32)


def read_back(stream, tmp_path):
    path = tmp_path / "out.gguf"
    path.write_bytes(stream)
    reader = gguf.GGUFReader(str(path))
    f = reader.fields
    assert reader.tensors == []
    assert f["GGUF.version"].contents() == 3
    assert f["GGUF.kv_count"].contents() == 8
    assert f["tokenizer.ggml.model"].contents() == "llama"
    out = {
        "tokens": [bytes(f["tokenizer.ggml.tokens"].parts[i]).decode() for i in f["tokenizer.ggml.tokens"].data],
        "scores": np.array([f["tokenizer.ggml.scores"].parts[i][0] for i in f["tokenizer.ggml.scores"].data],
                           dtype=np.float32),
        "types": [int(f["tokenizer.ggml.token_type"].parts[i][0]) for i in f["tokenizer.ggml.token_type"].data],
    }
    assert f["tokenizer.ggml.scores"].types == [gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.FLOAT32]
    assert f["tokenizer.ggml.token_type"].types == [gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.INT32]
    for key in SPECIALS:
        field = f["tokenizer.ggml." + key]
        assert field.types == [gguf.GGUFValueType.UINT32]
        out[key] = int(field.contents())
    return out


TOKEN_POOL = [
    "<unk>", "<|unk|>", "<s>", "</s>", "<|bos|>", "<|eos|>", "<pad>", "<|pad|>", "<|mask|>", "<|>",
    "<|user_name|>", "<|custom_7|>", "<0x41>", "<0xff>", "<0xzz>", "<0x1>", "<mask>", "", MS, MS + "the",
    "é", "naïve", "Straße", "привет", "γεια", "مرحبا", "日本語", "한국어", "😀", "👍🏽", "a\u0301", "\x00",
    "tab\t", "quote\"", "back\\slash", "\u2028",
]


def random_vocab(rng):
    n = rng.randint(1, 60)
    tokens = [rng.choice(TOKEN_POOL) if rng.random() < 0.6 else
              "".join(rng.choice("abcxyz\u00e9\u4e2d\U0001f600") for _ in range(rng.randint(1, 6)))
              for _ in range(n)]
    scores = [rng.choice([0, -1, 7, 1e300, -1e300, 0.1, 1e-50, -0.0, 3.4028235677973366e38,
                          rng.uniform(-20, 0), rng.randint(-10**18, 10**18)]) for _ in range(n)]
    return tokens, scores


def test_gguf_stream_round_trips_through_the_reader(lib, tmp_path):
    rng = random.Random(1234)
    for trial in range(60):
        tokens, scores = random_vocab(rng)
        order = list(range(len(tokens)))
        rng.shuffle(order)
        explicit = rng.random() < 0.5
        entries = [[tokens[i], scores[i], i] if explicit else [tokens[i], scores[i]]
                   for i in (order if explicit else range(len(tokens)))]
        doc = {"vocab": entries, "other": 1} if rng.random() < 0.5 else entries
        vocab = tmp_path / f"v{trial}.json"
        vocab.write_text(json.dumps(doc, ensure_ascii=rng.random() < 0.5), encoding="utf-8")
        rc, stream = export(lib, vocab)
        assert rc == 0
        assert len(stream) == 388 + 16 * len(tokens) + sum(len(t.encode()) for t in tokens)
        got = read_back(stream, tmp_path)
        assert got["tokens"] == tokens
        np.testing.assert_array_equal(got["scores"], to_float32(scores))
        assert np.array_equal(np.signbit(got["scores"]), np.signbit(to_float32(scores)))
        assert got["types"] == [token_type_oracle(t) for t in tokens]
        for key, names in SPECIALS.items():
            hits = [i for i, t in enumerate(tokens) if t in names]
            assert got[key] == (hits[-1] if hits else ABSENT), key


def test_three_entry_example_and_errors(lib, tmp_path):
    vocab = tmp_path / "v.json"
    vocab.write_text(json.dumps([["<unk>", 0.0], ["a", -1.5], ["<0x41>", -9.0]]))
    rc, stream = export(lib, vocab)
    got = read_back(stream, tmp_path)
    assert got["tokens"] == ["<unk>", "a", "<0x41>"]
    assert got["scores"].tolist() == [0.0, -1.5, -9.0]
    assert got["types"] == [2, 1, 6]
    assert (got["unknown_token_id"], got["bos_token_id"], got["eos_token_id"], got["padding_token_id"]) == (
        0, ABSENT, ABSENT, ABSENT)

    assert export(lib, tmp_path / "missing.json")[0] == -3
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'[["\xc3\x28", 0]]')
    assert export(lib, bad)[0] == -3
    bad.write_text("{}")
    assert export(lib, bad)[0] == -4
    assert export(lib, b"/tmp/\xff.json")[0] == -2


# ---- encode against FastTokenizer ------------------------------------------------------

# Characters whose extended grapheme cluster is the character itself whatever
# surrounds it (no marks, joiners, format characters, jamo, regional
# indicators, skin tones, no CR), so snapping the pre-tokens changes nothing
# and the flat encode must agree with FastTokenizer.
def snapping_is_identity(text):
    for ch in text:
        c = ord(ch)
        if ch == "\r" or unicodedata.category(ch) in ("Mn", "Mc", "Me", "Cf", "Cn", "Co", "Cs"):
            return False
        if 0x1100 <= c <= 0x11FF or 0xA960 <= c <= 0xA97F or 0xD7B0 <= c <= 0xD7FF or 0x1F1E6 <= c <= 0x1F1FF \
                or 0x1F3FB <= c <= 0x1F3FF or c in (0x0E33, 0x0EB3, 0xFF9E, 0xFF9F) or 0xE0000 <= c <= 0xE007F:
            return False
    return True


def build_vocab(rng, corpus):
    """Characters and pieces of the corpus, with a few characters left out so
    that byte fallback produces tokens without ids."""
    pieces = set()
    for line in corpus:
        for word in qc.fast_pre_tokenize(qc.fast_normalize(line)):
            pieces.add(word)
            for _ in range(3):
                i = rng.randrange(len(word))
                pieces.add(word[i:i + rng.randint(1, 4)])
    chars = sorted({c for line in corpus for c in qc.fast_normalize(line)})
    left_out = set(rng.sample(chars, len(chars) // 10))
    vocab = sorted((pieces | set(chars)) - left_out - {""})
    vocab += ["<0x3F>", "<0xC3>", "<|unk|>"]
    return [(t, -rng.uniform(1, 12), i) for i, t in enumerate(vocab)]


def corpus_lines():
    with open(os.path.join(DATA, "multilingual.txt"), encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    return lines


def test_encode_matches_fast_tokenizer(lib):
    rng = random.Random(7)
    lines = [line for line in corpus_lines() if snapping_is_identity(line)]
    assert len(lines) >= 5
    vocab = build_vocab(rng, lines)
    unk_id = vocab[-1][2]
    token_ids = {t: i for t, _, i in vocab}
    tok = qc.FastTokenizer(vocab)
    handle = Handle(lib, json.dumps([[t, s, i] for t, s, i in vocab], ensure_ascii=False))
    try:
        alphabet = "".join(sorted({c for line in lines for c in line})) + "  \n\t?!<|>\u2581"
        texts = lines + ["", " ", "?", "<|unk|> x", "\u2581\u2581ab"]
        texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40))) for _ in range(300)]
        substituted = 0
        for text in texts:
            assert snapping_is_identity(text)
            rc, ids = handle.encode(text.encode())
            assert rc == 0, text
            tokens = tok.encode(text)
            missing = sum(t not in token_ids for t in tokens)
            substituted += missing
            assert ids == [token_ids.get(t, unk_id) for t in tokens], text
            if not missing:
                assert ids == tok.encode_ids(text), text
        assert substituted > 0  # the left-out characters did go through byte fallback
    finally:
        handle.close()


def test_encode_results_codes_and_threads(lib):
    handle = Handle(lib, '[["<|unk|>", 0, 0], ["hello", -1, 1], ["\\u2581world", -1, 2]]')
    try:
        assert handle.encode(b"\xc3\x28") == (-6, [])
        assert handle.encode(b"") == (0, [])
        assert handle.encode(b"hello world") == (0, [1, 2])
        # A text large enough that the thread's buffers are let go after it;
        # the calls after it start from fresh ones.
        assert handle.encode(b"hello" + b" world" * 300000) == (0, [1] + [2] * 300000)
        assert handle.encode(b"hello") == (0, [1])
        texts = [("hello world " * (i % 7) + "x\u00e9" * (i % 3)).encode() for i in range(100)]
        expected = [handle.encode(t) for t in texts]
        results = [[None] * len(texts) for _ in range(4)]

        def work(k):
            for i in range(len(texts)):
                j = (i + 25 * k) % len(texts)
                results[k][j] = handle.encode(texts[j])

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(r == expected for r in results)
    finally:
        handle.close()


# ---- decode, vocabulary access, files and the failure reason ----------------------------

def c_decode(lib, handle, ids):
    arr = (ctypes.c_uint32 * len(ids))(*ids)
    text = ctypes.c_void_p(1)
    length = ctypes.c_size_t(99)
    rc = lib.quillstem_decode(handle, arr, len(ids), ctypes.byref(text), ctypes.byref(length))
    if rc != 0:
        assert not text.value and length.value == 0
        return rc, lib.quillstem_last_error().decode()
    try:
        data = ctypes.string_at(text.value, length.value + 1)
        assert data[-1:] == b"\0"
        return rc, data[:-1].decode("utf-8")
    finally:
        lib.quillstem_free_text(text)


def c_token(lib, handle, token_id):
    token = ctypes.c_char_p()
    length = ctypes.c_size_t(99)
    rc = lib.quillstem_id_to_token(handle, token_id, ctypes.byref(token), ctypes.byref(length))
    if rc != 0:
        return None
    return ctypes.string_at(token, length.value).decode("utf-8")


def test_decode_and_vocabulary_match_fast_tokenizer(lib, tmp_path):
    """The flat interface against FastTokenizer on the default vocabulary:
    the same text for the ids of real multilingual lines and of random id
    runs (byte runs cut anywhere), the same tokens by id."""
    path = os.path.join(ROOT, "data", "default_vocab.json")
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    tok = qc.FastTokenizer.from_file(path)
    handle = lib.quillstem_create_from_file(path.encode())
    assert handle, lib.quillstem_last_error()
    try:
        assert lib.quillstem_vocab_size(handle) == len(entries)
        assert all(c_token(lib, handle, i) == t for t, _, i in entries)
        assert c_token(lib, handle, len(entries)) is None
        rng = random.Random(11)
        for line in corpus_lines():
            ids = tok.encode_ids(line)
            assert c_decode(lib, handle, ids) == (0, tok.decode(ids)), line
        for _ in range(300):
            ids = [rng.randrange(len(entries)) if rng.random() < 0.3 else rng.randrange(1, 257)
                   for _ in range(rng.randint(0, 30))]
            assert c_decode(lib, handle, ids) == (0, tok.decode(ids))
        rc, message = c_decode(lib, handle, [5, len(entries) + 7])
        assert rc == -8 and message == f"quillstem_decode: id {len(entries) + 7} is not in the vocabulary"
    finally:
        lib.quillstem_destroy(handle)


def test_create_from_file_failures_say_why(lib, tmp_path):
    cases = [
        (b'[["<|unk|>", 0, 0],]', "invalid JSON: "),
        (b'\xef\xbb\xbf[["<|unk|>", 0, 0]]', "byte order mark"),
        (b'[["a", 0, 0]]', 'no "<|unk|>" token'),
        (b'[["<|unk|>", 0, 0], ["a", 0, 3]]', "entry at index 1: id 3 is not below"),
    ]
    for content, says in cases:
        path = tmp_path / "v.json"
        path.write_bytes(content)
        assert not lib.quillstem_create_from_file(str(path).encode())
        message = lib.quillstem_last_error().decode()
        assert message.startswith(f"quillstem_create_from_file: '{path}': ") and says in message, message
    assert not lib.quillstem_create_from_file(str(tmp_path / "missing").encode())
    assert "No such file or directory" in lib.quillstem_last_error().decode()
    assert not lib.quillstem_create_from_file(str(tmp_path).encode())
    assert "Is a directory" in lib.quillstem_last_error().decode()



# ---- version, token_to_id and batches ------------------------------------------------

CALLING_THREAD, WORKER_POOL = 0, 1


def encode_batch(lib, handle, texts, threads):
    """(rc, [ids of each text]) through quillstem_encode_batch."""
    n = len(texts)
    arr = (ctypes.c_char_p * n)(*texts)
    lens = (ctypes.c_size_t * n)(*(len(t or b"") for t in texts))
    ids = ctypes.POINTER(ctypes.c_uint32)()
    offsets = ctypes.POINTER(ctypes.c_size_t)()
    rc = lib.quillstem_encode_batch(handle, arr, lens, n, threads, ctypes.byref(ids), ctypes.byref(offsets))
    if rc != 0:
        assert not ids and not offsets
        return rc, None
    try:
        offs = [offsets[i] for i in range(n + 1)]
        assert offs[0] == 0 and offs == sorted(offs) and bool(ids) == (offs[-1] > 0)
        return rc, [[ids[j] for j in range(offs[i], offs[i + 1])] for i in range(n)]
    finally:
        lib.quillstem_free_tokens(ids, offs[-1])
        lib.quillstem_free_offsets(offsets, n + 1)


def test_version_is_the_projects(lib):
    assert lib.quillstem_version().decode() == qc.__version__
    # the header's macros, generated beside the library that was built
    generated = os.path.join(os.path.dirname(_find_library()), "generated", "include", "quillstem_version.h")
    if os.path.exists(generated):
        assert f'#define QUILLSTEM_VERSION_STRING "{qc.__version__}"' in open(generated).read()


def test_token_to_id_over_a_whole_vocabulary(lib):
    vocab = json.load(open(os.path.join(ROOT, "data", "default_vocab.json"), encoding="utf-8"))
    handle = lib.quillstem_create_from_file(os.path.join(ROOT, "data", "default_vocab.json").encode())
    assert handle
    try:
        out = ctypes.c_uint32(7)
        for token, _, token_id in vocab:
            data = token.encode()
            assert lib.quillstem_token_to_id(handle, data, len(data), ctypes.byref(out)) == 0, token
            assert out.value == token_id
        for missing in (b"", b"\xff", "▁never-a-token".encode(), b"Hello\x00"):
            assert lib.quillstem_token_to_id(handle, missing, len(missing), ctypes.byref(out)) == -8
            assert out.value == ABSENT and b"quillstem_token_to_id" in lib.quillstem_last_error()
        assert lib.quillstem_token_to_id(None, b"a", 1, ctypes.byref(out)) == -1
        assert lib.quillstem_token_to_id(handle, b"a", 1, None) == -1
    finally:
        lib.quillstem_destroy(handle)


def test_batch_equals_one_encode_per_text_on_either_threads(lib):
    rng = random.Random(5)
    lines = [line.encode() for line in corpus_lines()]
    texts = lines + [b"", b" ", "\u2581\u2581a\x00b".encode(), b"x" * 100_000]
    texts += [rng.choice(lines)[: rng.randint(0, 60)].decode("utf-8", "ignore").encode() for _ in range(500)]
    handle = Handle(lib, open(os.path.join(ROOT, "data", "default_vocab.json"), encoding="utf-8").read())
    try:
        want = [handle.encode(t) for t in texts]
        assert all(rc == 0 for rc, _ in want)
        want = [ids for _, ids in want]
        for threads in (CALLING_THREAD, WORKER_POOL):
            assert encode_batch(lib, handle.ptr, texts, threads) == (0, want)
        assert encode_batch(lib, handle.ptr, [], WORKER_POOL) == (0, [])
        # one bad text fails all of it, naming the text
        bad = texts[:50] + [b"ok \xc3\x28"] + texts[50:60]
        for threads in (CALLING_THREAD, WORKER_POOL):
            assert encode_batch(lib, handle.ptr, bad, threads) == (-6, None)
            assert lib.quillstem_last_error() == b"quillstem_encode_batch: text 50 is not valid UTF-8"
        assert encode_batch(lib, handle.ptr, [b"a"], 2) == (-5, None)
        assert b"threads must be" in lib.quillstem_last_error()
        # NULL arguments
        ids = ctypes.POINTER(ctypes.c_uint32)()
        offsets = ctypes.POINTER(ctypes.c_size_t)()
        assert lib.quillstem_encode_batch(handle.ptr, None, None, 1, 0, ctypes.byref(ids), ctypes.byref(offsets)) == -1
        arr = (ctypes.c_char_p * 1)(None)
        lens = (ctypes.c_size_t * 1)(3)
        assert lib.quillstem_encode_batch(handle.ptr, arr, lens, 1, 0, ctypes.byref(ids), ctypes.byref(offsets)) == -1
        assert b"text 0 is NULL" in lib.quillstem_last_error()
        lens[0] = 0
        assert encode_batch(lib, handle.ptr, [None], CALLING_THREAD) == (0, [[]])
    finally:
        handle.close()


BATCH_BOUND = r"""
import ctypes, resource, sys
lib = ctypes.CDLL(sys.argv[1])
lib.quillstem_create_from_file.restype = ctypes.c_void_p
lib.quillstem_encode_batch.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
    ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
h = lib.quillstem_create_from_file(sys.argv[2].encode())
words = " ".join(f"w{i}ord" for i in range(200_000)).encode()[: 1 << 20]   # 1 MB of distinct words
texts = [words] + [words[i * 1024:(i + 1) * 1024] for i in range(1023)]     # n = 1,024
arr = (ctypes.c_char_p * len(texts))(*texts)
lens = (ctypes.c_size_t * len(texts))(*(len(t) for t in texts))
ids, offsets = ctypes.c_void_p(), ctypes.c_void_p()
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[3]) << 20,) * 2)
for threads in (0, 1):
    assert lib.quillstem_encode_batch(h, arr, lens, len(texts), threads, ctypes.byref(ids), ctypes.byref(offsets)) == 0
print("ok")
"""


@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")) or "san" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps its own accounts of memory")
def test_batch_of_1024_texts_and_a_1_mb_text_stays_in_its_memory_bound(lib, tmp_path):
    # 2 MB of text give at most 2 M ids (8 MB), held twice; the word cache of
    # 200,000 distinct words and the pool's threads come on top. 1 GiB of
    # address space in all (the interpreter and the libraries take ~300 MB).
    import sys
    done = subprocess.run([sys.executable, "-c", BATCH_BOUND, _find_library(),
                           os.path.join(ROOT, "data", "default_vocab.json"), "1024"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
