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
        if "collections.abc" in sys.modules:
            print("preloaded")
            sys.exit(0)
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
        if run.stdout.strip() == "preloaded":
            pytest.skip("this interpreter imports collections.abc at start-up")
        assert run.stdout.strip() == "True"
