"""Parallel batches: lock release, borrows during a batch, fork and multiprocessing."""
import multiprocessing as mp
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quillstem_core as qc

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def make_trie():
    t = qc.FastPrefixTrie()
    for i, ch in enumerate(LETTERS):
        t.insert(ch, -2.0, i)
    for i, (a, b) in enumerate(zip(LETTERS, LETTERS[1:])):
        t.insert(a + b, -3.0, 100 + i)
    return t


def texts(n, length=40):
    return [(LETTERS * 4)[i % 26:i % 26 + length] for i in range(n)]


def expected_ids(trie, batch):
    return [qc.fast_encode_ids_batch([t], trie, True)[0] for t in batch]


def child_work(_=None):
    t = make_trie()
    batch = texts(200)
    return qc.fast_encode_ids_batch(batch, t, True) == expected_ids(t, batch)


@pytest.mark.parametrize("n", [31, 32, 500])
def test_batches_match_single_decodes(n):
    t = make_trie()
    batch = texts(n)
    assert qc.fast_encode_ids_batch(batch, t, True) == expected_ids(t, batch)


def test_other_threads_progress_and_modification_fails_during_a_parallel_batch():
    t = make_trie()
    # Long texts with no cache use (pruned decodes) keep the batch busy.
    batch = [LETTERS * 2000 for _ in range(64)]
    errors, ticks, done = [], [], threading.Event()

    def other():
        while not done.is_set():
            ticks.append(1)
            try:
                t.insert("a", -2.0, 0)
            except RuntimeError as e:
                errors.append(str(e))
            time.sleep(0.001)

    th = threading.Thread(target=other)
    th.start()
    try:
        qc.fast_encode_tokens_batch(batch, t, True, max_edges_per_node=4)
    finally:
        done.set()
        th.join()
    assert ticks, "another Python thread ran while the batch held no interpreter lock"
    assert "Already borrowed" in errors


def test_fork_after_parallel_work():
    t = make_trie()
    assert qc.fast_encode_ids_batch(texts(100), t, True)
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            ok = child_work()
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_after_parallel_work(method):
    t = make_trie()
    assert qc.fast_encode_ids_batch(texts(100), t, True)
    ctx = mp.get_context(method)
    with ctx.Pool(2) as pool:
        assert all(pool.map(child_work, range(4), chunksize=1))


def tokenizer():
    vocab = [(ch, -2.0, i) for i, ch in enumerate(LETTERS)] + [("\u2581", -1.0, 30)]
    vocab += [(a + b, -3.0, 100 + i) for i, (a, b) in enumerate(zip(LETTERS, LETTERS[1:]))]
    return qc.FastTokenizer(vocab)


def word_texts(n):
    return [" ".join(LETTERS[(i * 7 + k) % 26:][: 2 + (i + k) % 9] for k in range(1 + i % 13)) for i in range(n)]


def test_tokenizer_batches_match_single_encodes():
    # Large enough that the calling thread turns finished texts into lists
    # while the others still encode.
    tok = tokenizer()
    batch = word_texts(3000)
    assert tok.encode_ids_batch(batch) == [tok.encode_ids(t) for t in batch]
    assert tok.encode_batch(batch) == [tok.encode(t) for t in batch]


@pytest.mark.parametrize("at", [0, 1500, 2999])
def test_tokenizer_batch_failure_anywhere_gives_the_error_and_no_list(at):
    tok = tokenizer()
    batch = word_texts(3000)
    batch[at] = batch[at] + " \u00e9"  # byte fallback to byte tokens the vocabulary lacks
    with pytest.raises(ValueError, match="has no integer ID"):
        tok.encode_ids_batch(batch)
    assert tok.encode_ids_batch(batch[:at] + batch[at + 1:])[-1] == tok.encode_ids(batch[-1 if at != 2999 else -2])


@pytest.mark.parametrize("call", ["qc.fast_encode_tokens_batch(batch, t, True, 2)", "tok.encode_ids_batch(batch)"])
def test_daemon_thread_in_a_batch_while_the_interpreter_finalizes(call):
    # A daemon thread whose batch ends while the interpreter shuts down cannot
    # take the lock back; the process must still exit cleanly. A slow finalizer
    # keeps the shutdown going long enough for the batch to end inside it.
    code = textwrap.dedent("""
        import os, sys, threading, time, types
        sys.path.insert(0, sys.argv[1])
        import quillstem_core as qc
        t = qc.FastPrefixTrie()
        for ch in "ab":
            t.insert(ch, -1.0, 0)
        tok = qc.FastTokenizer([("a", -1.0, 0), ("b", -1.0, 1), ("\\u2581", -1.0, 2)])
        batch = ["ab" * 20000] * 64 if "fast_" in sys.argv[2] else ["ab ba " * 50] * 20000
        started = threading.Event()
        def work():
            started.set()
            while True:
                eval(sys.argv[2])
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        class Slow:
            def __del__(self, os=os, time=time):
                time.sleep(1.0)
                os.write(1, b"finalized")
        m = types.ModuleType("slow_finalizer")
        m.slow = Slow()
        sys.modules["slow_finalizer"] = m
        del m
    """)
    run = subprocess.run([sys.executable, "-c", code, os.path.dirname(qc.__file__), call], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "finalized"
