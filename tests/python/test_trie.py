import math
import threading

import pytest

import quillstem_core as qc


def make(tokens, **kw):
    t = qc.FastPrefixTrie(**kw)
    for tok, lp, tid in tokens:
        t.insert(tok, lp, tid)
    return t


@pytest.mark.parametrize("args,kwargs,expected", [((), {}, None), ((3,), {}, 3), ((), {"max_subword_len": 3}, 3),
                                                  ((None,), {}, None)])
def test_constructor_limit(args, kwargs, expected):
    assert qc.FastPrefixTrie(*args, **kwargs).max_subword_len == expected


def test_constructor_rejects_negative_and_non_int():
    with pytest.raises(OverflowError) as e:
        qc.FastPrefixTrie(-1)
    assert "while processing 'max_subword_len'" in e.value.__notes__
    with pytest.raises(TypeError):
        qc.FastPrefixTrie(1.5)


@pytest.mark.parametrize("token,log_p,message", [
    ("", 0.0, "token must not be empty"),
    ("", math.nan, "token must not be empty"),
    ("a", math.nan, "log_p must be finite"),
    ("a", math.inf, "log_p must be finite"),
    ("a", -math.inf, "log_p must be finite"),
])
def test_insert_rejects(token, log_p, message):
    t = qc.FastPrefixTrie()
    with pytest.raises(ValueError, match="^" + message + "$"):
        t.insert(token, log_p, None)
    assert not t.contains("a")


def test_insert_accepts_zero_and_positive_and_int_log_p():
    t = make([("a", 0.0, 1), ("b", 2.5, 2), ("c", 3, None)])
    assert t.common_prefix_search("b") == [("b", 2, 2.5, 1)]
    assert t.common_prefix_search("c") == [("c", None, 3.0, 1)]


def test_insert_argument_errors():
    t = qc.FastPrefixTrie()
    with pytest.raises(TypeError, match="missing 1 required argument: 'token_id'"):
        t.insert("a", 1.0)
    with pytest.raises(TypeError) as e:
        t.insert(b"a", 1.0, None)
    assert e.value.__notes__ == ["while processing 'token'"]
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        t.insert("a", 1.0, 2**32)
    with pytest.raises(OverflowError):
        t.insert("a", 1.0, -1)
    with pytest.raises(TypeError):
        t.insert("a", 1.0, 1.0)
    with pytest.raises(TypeError):
        t.insert("a", "x", 1)
    assert not t.contains("a")
    t.insert(token="a", log_p=-1.0, token_id=2**32 - 1)
    assert t.common_prefix_search("a") == [("a", 2**32 - 1, -1.0, 1)]


def test_lookup_basics():
    t = make([("ab", -2.0, 7)])
    assert t.contains("ab") and not t.contains("a") and not t.contains("")
    assert t.common_prefix_search("abc") == [("ab", 7, -2.0, 2)]
    assert t.common_prefix_search("") == []
    t = make([("abc", -3.0, 3)])
    assert not t.contains("ab")
    assert t.common_prefix_search("abcd") == [("abc", 3, -3.0, 3)]


def test_non_ascii_char_length():
    t = make([("é", -1.0, None), ("日本", -2.0, 5)])
    assert t.common_prefix_search("éa") == [("é", None, -1.0, 1)]
    assert t.common_prefix_search("日本語") == [("日本", 5, -2.0, 2)]
    assert t.contains("é")


def test_last_insertion_wins():
    t = make([("x", -1.0, 5), ("x", -4.0, None)])
    assert t.common_prefix_search("x") == [("x", None, -4.0, 1)]


def test_max_subword_len_limits_search_only():
    t = make([("a", -1.0, 1), ("ab", -2.0, 2), ("abc", -3.0, 3)])
    t.max_subword_len = 2
    assert [m[0] for m in t.common_prefix_search("abcd")] == ["a", "ab"]
    assert t.contains("abc")
    t.max_subword_len = 0
    assert t.common_prefix_search("abcd") == []
    t.max_subword_len = None
    assert [m[0] for m in t.common_prefix_search("abcd")] == ["a", "ab", "abc"]
    for nonascii in ["aé", "日本"]:
        t2 = make([("日", -1.0, 1), ("日本", -1.0, 2), ("a", -1.0, 3), ("aé", -1.0, 4)], max_subword_len=1)
        assert len(t2.common_prefix_search(nonascii)) == 1


def test_max_subword_len_setter_errors():
    t = qc.FastPrefixTrie()
    with pytest.raises(OverflowError) as e:
        t.max_subword_len = -1
    assert e.value.__notes__ == ["while processing 'val'"]
    with pytest.raises(TypeError):
        t.max_subword_len = "3"
    with pytest.raises((AttributeError, TypeError)):
        del t.max_subword_len
    assert t.max_subword_len is None


def test_cache_methods_on_new_trie():
    t = qc.FastPrefixTrie()
    assert t.seg_cache_len() == 0
    assert t.clear_seg_cache() is None
    with pytest.raises(TypeError):
        t.seg_cache_len(1)


def test_no_new_attributes_and_subclassing():
    t = qc.FastPrefixTrie()
    with pytest.raises(AttributeError):
        t.foo = 1

    class Sub(qc.FastPrefixTrie):
        pass

    s = Sub(2)
    s.insert("a", -1.0, 0)
    assert s.contains("a") and s.max_subword_len == 2


def test_very_long_token_is_freed_without_deep_recursion():
    # A token is a chain of nodes as deep as it is long. Build and free one on
    # a thread with a small stack, where freeing it recursively would overflow.
    token = "x" * 50_000
    result = []

    def work():
        t = qc.FastPrefixTrie()
        t.insert(token, -1.0, 1)
        t.insert(token[:10], -1.0, 2)
        result.append((t.contains(token), t.common_prefix_search(token[:12])))
        del t

    old = threading.stack_size(256 * 1024)
    try:
        th = threading.Thread(target=work)
        th.start()
        th.join()
    finally:
        threading.stack_size(old)
    assert result == [(True, [(token[:10], 2, -1.0, 10)])]


class Hook:
    """A number whose conversion calls back into Python."""

    def __init__(self, f):
        self.f = f

    def __float__(self):
        return float(self.f())

    def __index__(self):
        return int(self.f())


def test_reentrant_calls_meet_the_borrow_rules():
    # insert holds the trie exclusively while it converts log_p and token_id, and
    # a decode holds it shared while it converts max_edges_per_node: a conversion
    # that calls back into the same trie fails at once, and nothing changes.
    t = make([("a", -1.0, 1)])
    cases = [
        (lambda: t.insert("b", Hook(lambda: t.contains("a")), None), "Already mutably borrowed", "log_p"),
        (lambda: t.insert("b", -1.0, Hook(t.seg_cache_len)), "Already mutably borrowed", "token_id"),
        (lambda: t.insert("b", -1.0, Hook(lambda: t.max_subword_len)), "Already mutably borrowed", "token_id"),
        (lambda: t.insert("b", Hook(lambda: t.insert("c", 0.0, None)), None), "Already borrowed", "log_p"),
        (lambda: qc.fast_viterbi_decode("a", t, True, Hook(lambda: t.insert("c", 0.0, None))), "Already borrowed",
         "max_edges_per_node"),
    ]
    for call, message, name in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
        assert e.value.__notes__ == [f"while processing '{name}'"]
    assert not t.contains("b") and not t.contains("c")
    # The setter converts its value before it takes the trie, so reading there is fine.
    t.max_subword_len = Hook(lambda: len(t.common_prefix_search("a")) + 1)
    assert t.max_subword_len == 2
    # Every borrow was given back.
    t.insert("b", -2.0, 2)
    assert t.common_prefix_search("b") == [("b", 2, -2.0, 1)]
