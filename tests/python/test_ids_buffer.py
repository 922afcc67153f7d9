"""FastTokenizer.encode_ids_buffer: the ids of a batch as one native uint32
buffer plus uint64 offsets, against encode_ids_batch, viewed by numpy without
a copy, with encode_ids_batch's input rules and failures."""
import gc
import io
import json
import pathlib
import random
import threading

import numpy as np
import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINES = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
ALPHABET = "ab cé日▁\ue000\u0301😀\n\t\u00a0<|>"


@pytest.fixture(scope="module")
def tok():
    vocab = [tuple(e) for e in json.loads((ROOT / "data" / "default_vocab.json").read_text(encoding="utf-8"))]
    return qc.FastTokenizer(vocab)


def split(ids, offsets):
    a = np.frombuffer(ids, dtype=np.uint32)
    o = np.frombuffer(offsets, dtype=np.uint64)
    return [a[o[i]:o[i + 1]].tolist() for i in range(len(o) - 1)]


def batches():
    rng = random.Random(7)
    randoms = ["".join(rng.choice(ALPHABET) for _ in range(rng.randrange(40))) for _ in range(300)]
    return {"empty": [], "one": ["hello"], "one empty": [""], "lines": LINES, "random": randoms,
            "mixed": LINES * 20 + randoms + [""] * 5}


@pytest.mark.parametrize("name", list(batches()))
def test_same_ids_as_encode_ids_batch(tok, name):
    texts = batches()[name]
    ids, offsets = tok.encode_ids_buffer(texts)
    o = np.frombuffer(offsets, dtype=np.uint64)
    assert len(offsets) == len(texts) + 1 and o[0] == 0 and (np.diff(o.astype(np.int64)) >= 0).all()
    assert o[-1] == len(ids)
    assert split(ids, offsets) == tok.encode_ids_batch(texts)


def test_buffers_are_read_only_native_arrays(tok):
    ids, offsets = tok.encode_ids_buffer(["hello world", "", "日本語"])
    for buf, fmt, size in [(ids, "I", 4), (offsets, "Q", 8)]:
        m = memoryview(buf)
        assert (m.format, m.itemsize, m.ndim, m.readonly, m.c_contiguous) == (fmt, size, 1, True, True)
        assert m.shape == (len(buf),) and m.nbytes == len(buf) * size
        with pytest.raises(TypeError):
            m[0] = 1
    a = np.frombuffer(ids, dtype=np.uint32)
    assert not a.flags.writeable and not a.flags.owndata
    assert np.shares_memory(a, np.frombuffer(ids, dtype=np.uint32))  # a view, not a copy
    first = tok.encode_ids("hello world")
    assert bytes(ids) == np.array(first + tok.encode_ids("日本語"), dtype=np.uint32).tobytes()  # native order
    assert memoryview(offsets).tolist() == [0, len(first), len(first), len(ids)]
    with pytest.raises((BufferError, TypeError), match="writable|read-only"):
        ctypes_writable(ids)
    with pytest.raises(TypeError, match="read-write"):
        io.BytesIO(b"\xff" * 8).readinto(ids)  # asks for a writable buffer outright
    assert memoryview(ids).tolist()[:2] == first[:2]
    assert type(ids) is memoryview and type(offsets) is memoryview
    owner = type(ids.obj)  # the native array's own type: not to be made or reached from Python
    assert owner is type(offsets.obj) and owner.__name__ not in dir(qc)
    with pytest.raises(TypeError):
        owner()
    # slicing by the offsets, as the docs say
    assert ids[offsets[0]:offsets[1]].tolist() == first


def ctypes_writable(buf):
    import ctypes
    return (ctypes.c_uint32 * len(buf)).from_buffer(buf)  # asks for a writable buffer


def test_buffers_outlive_the_tokenizer_and_the_texts():
    tok = qc.FastTokenizer([("a", -1.0, 2**32 - 1), ("\u2581", -1.0, 0)])
    texts = ["a a"] * 40
    ids, offsets = tok.encode_ids_buffer(texts)
    view = np.frombuffer(ids, dtype=np.uint32)
    del tok, texts, ids
    gc.collect()
    assert view.tolist() == [2**32 - 1, 0, 2**32 - 1] * 40  # the top id keeps all its bits
    assert np.frombuffer(offsets, dtype=np.uint64)[-1] == 120


def test_input_rules_and_failures_are_encode_ids_batchs(tok):
    def outcome(call, arg):
        try:
            call(arg)
        except Exception as e:  # noqa: BLE001 - compared, not swallowed
            return type(e), str(e)
        return None
    uncovered = qc.FastTokenizer([("a", -1.0, 1)], byte_fallback=False)
    no_ids = qc.FastTokenizer([("a", -1.0, 1)])  # byte tokens have no ids
    for t in (tok, uncovered, no_ids):
        for make in [lambda: "abc", lambda: b"abc", lambda: 5, lambda: None, lambda: ["a", 5],
                     lambda: ["a", None], lambda: ("a", "b"), lambda: iter(["a", "b"]),
                     lambda: (x for x in ["a"]), lambda: ["a", "\ud800"], lambda: {"a": 1},
                     lambda: ["ab"] * 50 + ["z"], lambda: ["z"] * 3]:
            arg = make()
            expected = outcome(t.encode_ids_batch, make())
            got = outcome(lambda a: split(*t.encode_ids_buffer(a)), arg)
            if expected is None:
                assert got is None
            else:
                assert got == expected, arg
    with pytest.raises(ValueError, match="has no integer ID"):
        no_ids.encode_ids_buffer(["a", "b"])
    with pytest.raises(TypeError):
        tok.encode_ids_buffer()
    with pytest.raises(TypeError):
        tok.encode_ids_buffer(["a"], ["b"])


def test_many_threads_at_once(tok):
    texts = LINES * 10
    expected = tok.encode_ids_batch(texts)
    results = []

    def work():
        for _ in range(5):
            results.append(split(*tok.encode_ids_buffer(texts)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(results) == 20 and all(r == expected for r in results)
