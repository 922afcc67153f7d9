"""How every batch function reads its `texts` argument."""
import collections.abc
import os
import subprocess
import sys
import textwrap

import pytest

import quillstem_core as qc


@pytest.fixture(scope="module")
def trie():
    t = qc.FastPrefixTrie()
    for i, ch in enumerate("abcdefghijklmnopqrstuvwxyz "):
        t.insert(ch, -1.0, i)
    return t


def tokens(texts, trie):
    return qc.fast_encode_tokens_batch(texts, trie, True)


class MySeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class BrokenSeq(MySeq):
    def __getitem__(self, i):
        raise KeyError("nope")


class BrokenLen(MySeq):
    def __len__(self):
        raise RuntimeError("no length")


class Boastful(MySeq):
    """Claims far more items than it has."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError(f"no item {i}")


class StrSub(str):
    pass


def gen():
    yield "ab"
    yield "c"


@pytest.mark.parametrize("texts,expected", [
    ([], []),
    ((), []),
    (MySeq([]), []),
    (["ab", "c"], [["a", "b"], ["c"]]),
    (("ab", "c"), [["a", "b"], ["c"]]),
    (MySeq(["ab", "c"]), [["a", "b"], ["c"]]),
    (gen(), [["a", "b"], ["c"]]),
    ({"ab": 1}, [["a", "b"]]),
    ({"ab"}, [["a", "b"]]),
    ([StrSub("ab")], [["a", "b"]]),
])
def test_accepted_batches(trie, texts, expected):
    assert tokens(texts, trie) == expected


@pytest.mark.parametrize("texts,message", [
    ("ab", "batch input must be a list or sequence of strings, not a single string/bytes object"),
    (b"ab", "batch input must be a list or sequence of strings, not a single string/bytes object"),
    (StrSub("ab"), "batch input must be a list or sequence of strings, not a single string/bytes object"),
    (5, "batch input must be a list, tuple, or sequence of strings"),
    (None, "batch input must be a list, tuple, or sequence of strings"),
    (["a", None], "batch elements must be strings: TypeError: 'NoneType' object is not an instance of 'str'"),
    (bytearray(b"ab"), "batch elements must be strings: TypeError: 'int' object is not an instance of 'str'"),
    (BrokenSeq(["a"]), "KeyError: 'nope'"),
    (BrokenLen(["a"]), "RuntimeError: no length"),
    # A length is not an allocation size: these fail on the item they cannot deliver.
    (range(10**12), "batch elements must be strings: TypeError: 'int' object is not an instance of 'str'"),
    (Boastful(["a", "b"]), "IndexError: no item 2"),
])
def test_refused_batches(trie, texts, message):
    with pytest.raises(ValueError) as e:
        tokens(texts, trie)
    assert str(e.value) == message


def test_unencodable_element(trie):
    with pytest.raises(ValueError) as e:
        tokens(["a", "\ud800"], trie)
    assert str(e.value).startswith("batch elements must be strings: UnicodeEncodeError: ")


def test_iterator_that_raises(trie):
    def bad():
        yield "a"
        raise ZeroDivisionError("stop")

    with pytest.raises(ValueError, match="^ZeroDivisionError: stop$"):
        tokens(bad(), trie)


def test_exception_whose_str_fails(trie):
    class Weird(Exception):
        def __str__(self):
            raise RuntimeError

    def bad():
        raise Weird()
        yield

    with pytest.raises(ValueError) as e:
        tokens(bad(), trie)
    assert str(e.value).endswith("Weird: <exception str() failed>")


def test_first_sequence_lookup_from_several_threads():
    # The first batch that is neither a list nor a tuple looks up
    # collections.abc.Sequence. In an interpreter that has not imported it yet,
    # threads that race to that lookup must not deadlock.
    code = textwrap.dedent("""
        import sys, threading
        sys.setswitchinterval(1e-6)
        sys.path.insert(0, sys.argv[1])
        import quillstem_core as qc
        t = qc.FastPrefixTrie()
        t.insert("a", -1.0, 0)
        go = threading.Barrier(4)
        out = []
        def work():
            go.wait()
            out.append(qc.fast_encode_tokens_batch(iter(["a"]), t, True))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for th in threads: th.start()
        for th in threads: th.join()
        print(out == [[["a"]]] * 4)
    """)
    for _ in range(3):
        run = subprocess.run([sys.executable, "-I", "-S", "-c", code, os.path.dirname(qc.__file__)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "True"


def test_sequence_class_is_looked_up_when_the_module_loads():
    # A batch below 32 texts keeps the interpreter lock for the whole call, so the call
    # itself must import nothing (an import lets other threads run).
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import quillstem_core as qc
        import collections.abc
        class Seq(collections.abc.Sequence):
            def __len__(self): return 2
            def __getitem__(self, i):
                if i >= 2: raise IndexError
                return "ab"[i]
        t = qc.FastPrefixTrie()
        t.insert("a", -1.0, 0)
        t.insert("b", -1.0, 1)
        imports = []
        sys.addaudithook(lambda event, args: event == "import" and imports.append(args[0]))
        out = qc.fast_encode_tokens_batch(Seq(), t, True)
        print(out == [["a"], ["b"]], imports)
    """)
    run = subprocess.run([sys.executable, "-I", "-S", "-c", code, os.path.dirname(qc.__file__)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True []"


def batch_methods(trie):
    tok = qc.FastTokenizer([("a", -1.0, 0), ("b", -1.0, 1)])
    return [
        ("fast_viterbi_decode_batch", lambda texts: qc.fast_viterbi_decode_batch(texts, trie, True)),
        ("fast_encode_tokens_batch", lambda texts: qc.fast_encode_tokens_batch(texts, trie, True)),
        ("fast_encode_ids_batch", lambda texts: qc.fast_encode_ids_batch(texts, trie, True)),
        ("fast_encode_text_batch", lambda texts: qc.fast_encode_text_batch(texts, trie)),
        ("fast_encode_text_native_batch", lambda texts: qc.fast_encode_text_native_batch(texts, trie)),
        ("fast_encode_text_native_ids_batch", lambda texts: qc.fast_encode_text_native_ids_batch(texts, trie)),
        ("fast_diagnostic_batch", lambda texts: qc.fast_diagnostic_batch(texts, trie, True)),
        ("encode_batch", tok.encode_batch),
        ("encode_ids_batch", tok.encode_ids_batch),
        ("encode_ids_buffer", tok.encode_ids_buffer),
    ]


class MemoryErrorSeq(MySeq):
    def __getitem__(self, i):
        raise MemoryError


def out_of_memory_iterator():
    yield "a"
    raise MemoryError


def test_every_batch_method_keeps_encode_and_memory_errors_as_themselves(trie):
    import pickle
    for name, call in batch_methods(trie):
        for texts in (["a", "b\ud800c"], ("a", "b\ud800c"), MySeq(["a", "b\ud800c"]), iter(["a", "b\ud800c"])):
            with pytest.raises(UnicodeEncodeError) as e:
                call(texts)
            # Still the ValueError with the batch message, and the encoding error's fields.
            assert isinstance(e.value, ValueError), name
            assert str(e.value).startswith("batch elements must be strings: UnicodeEncodeError: 'utf-8' codec "), name
            assert (e.value.encoding, e.value.object, e.value.start, e.value.end) == ("utf-8", "b\ud800c", 1, 2)
            again = pickle.loads(pickle.dumps(e.value))
            assert type(again) is type(e.value) and str(again) == str(e.value)
        for texts in (MemoryErrorSeq(["a"]), out_of_memory_iterator()):
            with pytest.raises(MemoryError):
                call(texts)


REAL_MEMORY_ERROR = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import quillstem_core as qc
tok = qc.FastTokenizer([("a", -1.0, 0)])
text = "\u00e9" * (200 << 20)   # 200 MB in memory; its UTF-8 form would take 400 MB more
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (200 << 20), resource.RLIM_INFINITY))
try:
    tok.encode_ids_batch([text])
except MemoryError as e:
    print("MemoryError")
except BaseException as e:
    print(type(e).__name__, str(e)[:200])
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan")), reason="a sanitizer reserves its own memory")
def test_running_out_of_memory_on_an_element_is_a_memory_error():
    run = subprocess.run([sys.executable, "-c", REAL_MEMORY_ERROR, os.path.dirname(qc.__file__)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "MemoryError"
