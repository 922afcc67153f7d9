"""Module registration and the binding conventions shared by every entry point."""
import inspect
import unittest.mock

import pytest

import quillstem_core as qc

EXPECTED_ALL = [
    "FastPrefixTrie", "FastTokenizer", "ViterbiSpan", "fast_viterbi_decode", "fast_diagnostic_viterbi",
    "fast_viterbi_decode_batch", "fast_encode_tokens_batch", "fast_encode_ids_batch", "fast_encode_text_batch",
    "fast_encode_text_native", "fast_encode_text_native_batch", "fast_encode_text_native_ids",
    "fast_encode_text_native_ids_batch", "fast_forward_backward_expectations", "fast_normalize",
    "fast_normalize_with_alignment", "fast_mine_ngrams", "fast_pre_tokenize", "fast_diagnostic_batch",
]


def test_module_surface():
    assert qc.__all__ == EXPECTED_ALL
    assert qc.__doc__ == "Native QuillStem Core Python Module"
    for name in EXPECTED_ALL:
        obj = getattr(qc, name)
        if isinstance(obj, type):
            assert obj.__module__ == "builtins"
            assert obj.__name__ == obj.__qualname__ == name
        else:
            assert obj.__module__ == "quillstem_core"


SIGNATURES = {
    "FastPrefixTrie": "(max_subword_len=None)",
    "FastTokenizer": "(vocab=None, space_char='\u2581', byte_fallback=True)",
    "fast_viterbi_decode": "(text, trie, byte_fallback, max_edges_per_node=None)",
    "fast_diagnostic_viterbi": "(text, trie, byte_fallback)",
    "fast_viterbi_decode_batch": "(texts, trie, byte_fallback, max_edges_per_node=None)",
    "fast_encode_tokens_batch": "(texts, trie, byte_fallback, max_edges_per_node=None)",
    "fast_encode_ids_batch": "(texts, trie, byte_fallback, max_edges_per_node=None)",
    "fast_encode_text_batch": "(texts, trie, byte_fallback=True, space_char=' ')",
    "fast_forward_backward_expectations": "(text, trie, freq)",
    "fast_mine_ngrams": "(chunk_counts, max_ngram_length, special_tokens=None)",
    "fast_pre_tokenize": "(text)",
    "fast_diagnostic_batch": "(texts, trie, byte_fallback)",
}
NATIVE_OPTS = ("byte_fallback=True, space_char='\u2581', normalize_unicode=True, normalize_unicode_spaces=True, "
               "normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False")
NORM_OPTS = ("space_char='\u2581', normalize_unicode=True, normalize_unicode_spaces=True, "
             "normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False")
for _n in ["fast_encode_text_native", "fast_encode_text_native_ids"]:
    SIGNATURES[_n] = f"(text, trie, {NATIVE_OPTS})"
for _n in ["fast_encode_text_native_batch", "fast_encode_text_native_ids_batch"]:
    SIGNATURES[_n] = f"(texts, trie, {NATIVE_OPTS})"
for _n in ["fast_normalize", "fast_normalize_with_alignment"]:
    SIGNATURES[_n] = f"(text, {NORM_OPTS})"


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert str(inspect.signature(getattr(qc, name))) == SIGNATURES[name]


def test_method_signatures():
    assert str(inspect.signature(qc.FastPrefixTrie.insert)) == "(self, /, token, log_p, token_id)"
    assert str(inspect.signature(qc.FastPrefixTrie.common_prefix_search)) == "(self, /, text)"
    assert qc.FastPrefixTrie.insert.__doc__ == "Inserts a non-empty subword with a finite log probability."
    for name in ["from_vocab", "encode", "encode_batch", "encode_ids", "encode_ids_batch"]:
        sig = inspect.signature(getattr(qc.FastTokenizer, name))
        assert list(sig.parameters)[0] == "self"


def test_argument_matching_errors():
    f = qc.fast_normalize
    assert f(text="a b") == f("a b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        f("a", bogus=1)
    with pytest.raises(TypeError, match="missing 1 required argument: 'text'"):
        f()
    with pytest.raises(TypeError, match="multiple values for argument 'text'"):
        f("a", text="b")
    with pytest.raises(TypeError, match="at most 8 arguments"):
        f("a", "b", True, True, False, False, False, False, 9)
    with pytest.raises(TypeError, match="missing 3 required arguments: 'text', 'trie', and 'byte_fallback'"):
        qc.fast_viterbi_decode()


@pytest.mark.parametrize("method", ["encode", "encode_ids", "encode_batch", "encode_ids_batch"])
def test_argument_matching_errors_of_methods(method):
    # encode and encode_ids take their arguments without a tuple (the per-text
    # calls), the batch forms through one; both must match the same way.
    tok = qc.FastTokenizer([("a", -1.0, 0), ("\u2581", -1.0, 1)])
    f = getattr(tok, method)
    batch = "batch" in method
    arg, name = (["a a"], "texts") if batch else ("a a", "text")
    assert f(**{name: arg}) == f(arg)
    with pytest.raises(TypeError, match=rf"^FastTokenizer\.{method}\(\) got an unexpected keyword argument 'bogus'$"):
        f(arg, bogus=1)
    with pytest.raises(TypeError, match=rf"^FastTokenizer\.{method}\(\) missing 1 required argument: '{name}'$"):
        f()
    with pytest.raises(TypeError, match=f"multiple values for argument '{name}'"):
        f(arg, **{name: arg})
    with pytest.raises(TypeError, match=r"takes at most 1 argument \(2 given\)"):
        f(arg, arg)


def test_conversion_errors_carry_notes():
    with pytest.raises(TypeError) as e:
        qc.fast_normalize("a", space_char=None)
    assert e.value.__notes__ == ["while processing 'space_char'"]
    with pytest.raises(ValueError) as e:
        qc.fast_normalize("a", space_char="ab")
    assert e.value.args == ("expected a string of length 1",)
    assert e.value.__notes__ == ["while processing 'space_char'"]
    with pytest.raises(ValueError, match="expected a string of length 1"):
        qc.fast_normalize("a", space_char="")
    for bad in [0, 1, None, "True"]:
        with pytest.raises(TypeError) as e:
            qc.fast_normalize("a", lowercase=bad)
        assert e.value.__notes__ == ["while processing 'lowercase'"]
    with pytest.raises(UnicodeEncodeError):
        qc.fast_normalize("\ud800")


def test_numpy_bool_is_a_flag():
    np = pytest.importorskip("numpy")
    assert qc.fast_normalize("A", lowercase=np.bool_(True)) == "a"


def test_flag_and_text_errors_in_decode():
    t = qc.FastPrefixTrie()
    with pytest.raises(TypeError):
        qc.fast_viterbi_decode("a", t, 1)
    with pytest.raises(TypeError) as e:
        qc.fast_viterbi_decode(b"a", t, True)
    assert e.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(TypeError) as e:
        qc.fast_viterbi_decode("a", "not a trie", True)
    assert e.value.__notes__ == ["while processing 'trie'"]


def test_trie_argument_is_checked_by_its_real_type():
    class Impostor:
        # isinstance() believes a __class__ attribute; the binding must not.
        __class__ = property(lambda self: qc.FastPrefixTrie)

    mock = unittest.mock.NonCallableMock()
    mock.__class__ = qc.FastPrefixTrie  # mocks let __class__ be assigned to pass isinstance()
    impostors = [Impostor(), mock]
    assert all(isinstance(x, qc.FastPrefixTrie) for x in impostors)
    calls = [
        lambda x: qc.fast_viterbi_decode("ab", x, True),
        lambda x: qc.fast_encode_ids_batch(["ab"] * 40, x, True),
        lambda x: qc.fast_encode_text_native("ab", x),
        lambda x: qc.fast_forward_backward_expectations("ab", x, 1.0),
        lambda x: qc.fast_diagnostic_batch(["ab"], x, True),
    ]
    for x in impostors:
        for call in calls:
            with pytest.raises(TypeError) as e:
                call(x)
            assert e.value.__notes__ == ["while processing 'trie'"]

    class Sub(qc.FastPrefixTrie):
        pass

    s = Sub()
    s.insert("ab", -1.0, 4)
    assert qc.fast_encode_ids_batch(["ab"] * 40, s, True) == [[4]] * 40


def test_batches_leave_the_garbage_collector_as_they_found_it():
    import gc

    tok = qc.FastTokenizer([("a", -1.0, 0), ("\u2581", -1.0, 1)])
    trie = qc.FastPrefixTrie(None)
    trie.insert("a", -1.0, 0)
    trie.insert("\u2581", -1.0, 1)
    calls = [
        lambda: tok.encode_ids_batch(["a a"] * 50),
        lambda: tok.encode_batch(["a a"] * 50),
        lambda: qc.fast_encode_text_native_ids_batch(["a a"] * 50, trie, True),
        lambda: qc.fast_viterbi_decode_batch(["aa"] * 50, trie, True, None),
    ]
    was = gc.isenabled()
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            for call in calls:
                assert call()
                assert gc.isenabled() is enabled
            # An error on the way out restores it too.
            with pytest.raises(ValueError):
                tok.encode_ids_batch(["a", 5])
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_large_batches_let_the_collector_run_a_few_times_and_only_when_enabled():
    import gc

    tok = qc.FastTokenizer([("a", -1.0, 0), ("\u2581", -1.0, 1)])
    texts = ["a a"] * 20000
    runs = []

    def count(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    was = gc.isenabled()
    gc.callbacks.append(count)
    try:
        gc.enable()
        gc.collect()
        runs.clear()
        out = tok.encode_ids_batch(texts)
        # A few collections while the other threads encode (none with one
        # thread), not one every few hundred lists.
        assert len(runs) <= 6, runs
        assert out == [[0, 1, 0]] * 20000
        gc.disable()
        runs.clear()
        assert tok.encode_ids_batch(texts) == out
        del out
        assert runs == [] and not gc.isenabled()
    finally:
        gc.callbacks.remove(count)
        (gc.enable if was else gc.disable)()
