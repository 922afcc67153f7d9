"""The example unigram trainer and the vocabulary files it writes."""

import ctypes
import glob
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quillstem_core as qc

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import train_unigram  # noqa: E402

DEFAULT_VOCAB = ROOT / "data" / "default_vocab.json"
BYTES = [f"<0x{b:02X}>" for b in range(256)]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("corpus")
    text = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")
    english = ("the cat sat on the mat. the dog sat on the log. "
               "a cat and a dog met on the mat and sat.\n\n") * 30
    (d / "a.txt").write_text(text, encoding="utf-8")
    (d / "b.txt").write_text(english, encoding="utf-8")
    return d


def train(corpus, out, *extra):
    rc = train_unigram.main([str(corpus), "--output", str(out), "--size", "420", "--seed-size", "3000",
                             "--character-coverage", "0.9", "--quiet", *extra])
    assert rc == 0
    return out.read_bytes()


@pytest.fixture(scope="module")
def trained(corpus, tmp_path_factory):
    out = tmp_path_factory.mktemp("vocab") / "vocab.json"
    return train(corpus, out, "--jobs", "1")


def check_format(data):
    entries = json.loads(data.decode("utf-8"))
    assert isinstance(entries, list)
    assert all(isinstance(e, list) and len(e) == 3 for e in entries)
    tokens = [e[0] for e in entries]
    assert all(isinstance(t, str) and t for t in tokens)
    assert all(type(e[1]) is float and math.isfinite(e[1]) for e in entries)
    assert [e[2] for e in entries] == list(range(len(entries)))
    assert all(type(e[2]) is int for e in entries)
    assert tokens[0] == "<|unk|>"
    assert tokens[1:257] == BYTES
    assert len(set(tokens)) == len(tokens)
    pieces = entries[257:]
    assert pieces, "no learned pieces"
    # Most probable first; byte tokens score below every piece.
    assert all(a[1] >= b[1] for a, b in zip(pieces, pieces[1:]))
    assert entries[1][1] < pieces[-1][1]
    return entries


def test_trained_file_format_and_tokenizer(trained, corpus):
    entries = check_format(trained)
    assert len(entries) == 420
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    text = (corpus / "b.txt").read_text(encoding="utf-8")[:200]
    tokens = tok.encode(text)
    assert len(tokens) < len(text) / 2  # frequent words became pieces
    assert "\u2581cat" in {e[0] for e in entries} or "\u2581the" in {e[0] for e in entries}
    # Every id maps back to the same token text.
    ids = tok.encode_ids(text)
    by_id = {e[2]: e[0] for e in entries}
    assert [by_id[i] for i in ids] == tokens


def test_training_is_deterministic_across_runs_and_processes(trained, corpus, tmp_path):
    assert train(corpus, tmp_path / "again.json", "--jobs", "1") == trained
    assert train(corpus, tmp_path / "two.json", "--jobs", "2") == trained


def test_pieces_and_byte_fallback_spell_the_normalized_text(trained, corpus):
    # With coverage 0.9 many characters of the multilingual file have no
    # piece: they come out as byte tokens, and together with the pieces they
    # still spell the normalized text exactly.
    entries = json.loads(trained)
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    used_bytes = 0
    for line in (corpus / "a.txt").read_text(encoding="utf-8").splitlines():
        out = bytearray()
        for t in tok.encode(line):
            if t in BYTES:
                out.append(int(t[3:5], 16))
                used_bytes += 1
            else:
                out += t.encode()
        assert bytes(out) == qc.fast_normalize(line).encode()
    assert used_bytes > 0


def test_split_uncovered_and_required_characters():
    counts = {"abxab": 2, "x": 5, "ab": 1}
    # x 7 times, a and b 5 times each: ties are broken by code point.
    assert list(train_unigram.required_characters(counts, 0.5)) == ["x", "a"]
    assert list(train_unigram.required_characters(counts, 1.0)) == ["x", "a", "b"]
    pieces = train_unigram.split_uncovered(counts, {"a": 1, "b": 1})
    assert dict(pieces) == {"ab": 5}


def test_bad_options_are_refused(corpus, tmp_path):
    with pytest.raises(SystemExit):
        train_unigram.main([str(corpus), "--output", str(tmp_path / "v.json"), "--size", "257", "-q"])
    with pytest.raises(SystemExit):
        train_unigram.main([str(tmp_path / "missing"), "--output", str(tmp_path / "v.json"), "-q"])
    assert not (tmp_path / "v.json").exists()


# ---- the flat interface reads the same files ------------------------------------------------

def _library():
    path = os.environ.get("QUILLSTEM_LIB")
    if path:
        return path
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "libquillstem.so")), key=os.path.getmtime)
    if not found:
        pytest.skip("libquillstem.so not built")
    return found[-1]


def flat_check(path, text):
    lib = ctypes.CDLL(_library())
    u32p = ctypes.POINTER(ctypes.c_uint32)
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.quillstem_create.argtypes = [ctypes.c_char_p]
    lib.quillstem_create.restype = ctypes.c_void_p
    lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
    lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.POINTER(u32p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_encode.restype = ctypes.c_int32
    lib.quillstem_free_tokens.argtypes = [u32p, ctypes.c_size_t]
    lib.quillstem_export_gguf_vocab.argtypes = [ctypes.c_char_p, ctypes.POINTER(u8p),
                                                ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_export_gguf_vocab.restype = ctypes.c_int32
    lib.quillstem_free_buffer.argtypes = [u8p, ctypes.c_size_t]

    handle = lib.quillstem_create(Path(path).read_bytes())
    assert handle, "quillstem_create refused the vocabulary"
    try:
        raw = text.encode()
        out, n = u32p(), ctypes.c_size_t()
        assert lib.quillstem_encode(handle, raw, len(raw), ctypes.byref(out), ctypes.byref(n)) == 0
        ids = [out[i] for i in range(n.value)]
        lib.quillstem_free_tokens(out, n)
    finally:
        lib.quillstem_destroy(handle)

    buf, length = u8p(), ctypes.c_size_t()
    assert lib.quillstem_export_gguf_vocab(str(path).encode(), ctypes.byref(buf), ctypes.byref(length)) == 0
    stream = ctypes.string_at(buf, length.value)
    lib.quillstem_free_buffer(buf, length)
    return ids, stream


def test_flat_interface_reads_trained_file(trained, tmp_path):
    path = tmp_path / "vocab.json"
    path.write_bytes(trained)
    entries = json.loads(trained)
    text = "the cat sat on the mat"
    ids, stream = flat_check(path, text)
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    assert ids == tok.encode_ids(text)
    assert stream[:4] == b"GGUF"
    assert len(stream) == 388 + 16 * len(entries) + sum(len(e[0].encode()) for e in entries)


@pytest.mark.skipif(not DEFAULT_VOCAB.exists(), reason="no default vocabulary")
def test_default_vocabulary():
    data = DEFAULT_VOCAB.read_bytes()
    entries = check_format(data)
    assert len(entries) == 8000
    text = "Hello, world! Das ist ein Test. Это тест. 这是一个测试。"
    ids, stream = flat_check(DEFAULT_VOCAB, text)
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    assert ids == tok.encode_ids(text)
    assert len(stream) == 388 + 16 * len(entries) + sum(len(e[0].encode()) for e in entries)


def test_worker_pool_ends_under_a_parent_sigterm_handler(corpus, trained, tmp_path):
    # A process that installed a Python SIGTERM handler (ray.init does) forks
    # the trainer's workers with it; the pool must still shut its workers down.
    out = tmp_path / "vocab.json"
    script = (
        "import signal, sys, time\n"
        f"sys.path.insert(0, {str(ROOT / 'examples')!r})\n"
        "import train_unigram\n"
        "signal.signal(signal.SIGTERM, lambda *a: time.sleep(3600))\n"
        f"sys.exit(train_unigram.main([{str(corpus)!r}, '--output', {str(out)!r}, '--size', '420',"
        " '--seed-size', '3000', '--character-coverage', '0.9', '--quiet', '--jobs', '2']))\n")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() == trained


def test_worker_pool_ends_when_stopped_before_its_workers_started(tmp_path):
    # The pool's SIGTERM can reach a worker before its initializer has put the default
    # action back; the parent's handler must not run there (here it would sleep for an hour).
    script = (
        "import signal, sys, time\n"
        f"sys.path.insert(0, {str(ROOT / 'python')!r})\n"
        "from quillstem_tools import train\n"
        "signal.signal(signal.SIGTERM, lambda *a: time.sleep(3600))\n"
        "ready = train._default_term\n"
        "train._default_term = lambda: (time.sleep(1.0), ready())\n"
        "train._fork_pool(2).terminate()\n")
    proc = subprocess.Popen([sys.executable, "-c", script], start_new_session=True)
    try:
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
