"""fast_diagnostic_batch: counts of the plain pipeline, checked against an independent regex engine."""
import random
import unicodedata

import pytest

import quillstem_core as qc
from pretok_reference import FULL_PATTERN, FULL_RX

MS = "\u2581"
KEYS = {"total", "norm", "pre", "viterbi", "alloc", "chunks", "tokens", "edges", "states"}
TIMES = ("total", "norm", "pre", "viterbi", "alloc")
COUNTS = ("chunks", "tokens", "edges", "states")

# The full pre-tokenizer pattern, assembled from its source by the reference.
FULL, FULL_RE = FULL_PATTERN, FULL_RX


def normalize(text):
    """NFKC, the common exotic spaces folded, spaces as metaspace (no escapes in these texts)."""
    t = unicodedata.normalize("NFKC", text).replace("\u3000", " ").replace("\u00a0", " ")
    return t.replace(" ", MS)


def make_trie(tokens, with_ids=True):
    t = qc.FastPrefixTrie()
    for i, tok in enumerate(tokens):
        t.insert(tok, -1.0 - len(tok) * 0.1, i if with_ids else None)
    return t


def check_shape(d):
    assert set(d) == KEYS
    assert all(type(v) is float for v in d.values())
    assert all(d[k] >= 0.0 for k in KEYS)
    assert d["edges"] == d["tokens"]


def test_pattern_transcription():
    assert len(FULL) == 680
    assert len(FULL.encode()) == 704


@pytest.mark.parametrize("texts", [[], (), iter([])])
def test_empty_batch(texts):
    d = qc.fast_diagnostic_batch(texts, make_trie("ab"), True)
    check_shape(d)
    assert all(d[k] == 0.0 for k in KEYS - {"total"})


def test_empty_texts_count_nothing():
    d = qc.fast_diagnostic_batch(["", "", ""], make_trie("ab"), False)
    check_shape(d)
    assert all(d[k] == 0.0 for k in COUNTS)


def test_one_word_of_two_tokens():
    d = qc.fast_diagnostic_batch(["ab"], make_trie(["a", "b"]), False)
    check_shape(d)
    assert (d["chunks"], d["tokens"], d["edges"], d["states"]) == (1.0, 2.0, 2.0, 3.0)


def test_uncovered_character():
    trie = make_trie(["a", MS])
    text = "a aé"
    with pytest.raises(ValueError) as direct:
        qc.fast_viterbi_decode(MS + "aé", trie, False)  # the failing pre-token
    with pytest.raises(ValueError) as e:
        qc.fast_diagnostic_batch(["a", text], trie, False)
    assert str(e.value) == str(direct.value)
    assert str(e.value).startswith("lattice disconnected at character index 3")
    d = qc.fast_diagnostic_batch([text], trie, True)
    check_shape(d)
    # "a" | "▁aé": 1 + (1 + 1 + two bytes of é) tokens; states 2 + 4
    assert (d["chunks"], d["tokens"], d["states"]) == (2.0, 5.0, 6.0)


def test_cache_is_neither_read_nor_written():
    trie = make_trie(["a", "b", "ab", MS])
    d1 = qc.fast_diagnostic_batch(["ab ab", "b a"], trie, True)
    d2 = qc.fast_diagnostic_batch(["ab ab", "b a"], trie, True)
    assert trie.seg_cache_len() == 0
    assert {k: d1[k] for k in COUNTS} == {k: d2[k] for k in COUNTS}
    qc.fast_viterbi_decode("ab", trie, True)  # one cached word
    assert trie.seg_cache_len() == 1
    qc.fast_diagnostic_batch(["ab ab", "zz"], trie, True)
    assert trie.seg_cache_len() == 1


def test_combining_mark_is_a_pre_token_of_its_own_here():
    trie = make_trie(["x", "\u0301", "x\u0301"])
    d = qc.fast_diagnostic_batch(["x\u0301"], trie, False)
    assert (d["chunks"], d["tokens"], d["states"]) == (2.0, 2.0, 4.0)
    # the tokenizer snaps the two into one pre-token
    tok = qc.FastTokenizer([("x", -1.0, 0), ("\u0301", -1.0, 1), ("x\u0301", -1.3, 2)], byte_fallback=False)
    assert tok.encode("x\u0301") == ["x\u0301"]


def test_arguments():
    trie = make_trie("ab")
    assert qc.fast_diagnostic_batch(byte_fallback=True, trie=trie, texts=["ab"])["chunks"] == 1.0
    cases = [
        (("ab", trie, True), ValueError, None),  # a single string is not a batch
        ((["ab"], "trie", True), TypeError, "trie"),
        ((["ab"], trie, 1), TypeError, "byte_fallback"),
        ((["ab"], trie, None), TypeError, "byte_fallback"),
        ((5, trie, True), ValueError, None),
        # trie is converted before byte_fallback, both before texts
        ((5, None, 1), TypeError, "trie"),
        ((5, trie, 1), TypeError, "byte_fallback"),
    ]
    for args, exc, note in cases:
        with pytest.raises(exc) as e:
            qc.fast_diagnostic_batch(*args)
        if note:
            assert e.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError, match="missing"):
        qc.fast_diagnostic_batch(["a"], trie)


# Characters for which the reference engine and the native one agree on every
# class the pattern uses (no exotic whitespace, no marks).
ALPHABET = ("abcdefghijklmnopqrstuvwxyzABCXYZ0123456789" "éüñß" "привет" "日本語" "かな" "한국" "مرحبا"
            "   \n\t.,!?'’-_#@:/<|>()" "😀☀✂" "\uff21\uff11\ufb01\u3000")


def test_counts_match_an_independent_engine():
    rng = random.Random(5)
    vocab = sorted(set(ALPHABET) | {MS, "ab", "the", MS + "a", "日本", "12"})
    trie = make_trie(vocab)
    texts = ["".join(rng.choice(ALPHABET) for _ in range(rng.randrange(40))) for _ in range(200)]
    texts += ["hello world", "http://example.com/x?y=1 and mail me@example.org #tag @who 0x1F 1234567"]
    d = qc.fast_diagnostic_batch(texts, trie, True)
    check_shape(d)
    chunks = tokens = states = 0
    for text in texts:
        for word in FULL_RE.findall(normalize(text)):
            chunks += 1
            states += len(word) + 1
            tokens += len(qc.fast_viterbi_decode(word, trie, True))
    assert (d["chunks"], d["tokens"], d["states"]) == (chunks, tokens, states)
    trie.clear_seg_cache()
    assert trie.seg_cache_len() == 0
    qc.fast_diagnostic_batch(texts, trie, True)
    assert trie.seg_cache_len() == 0


def test_trie_stays_shared_borrowed_during_the_call():
    trie = make_trie("ab")

    class Texts:
        def __iter__(self):
            # texts are read after the trie is borrowed
            with pytest.raises(RuntimeError, match="Already borrowed"):
                trie.insert("c", -1.0, 9)
            yield "ab"

    assert qc.fast_diagnostic_batch(Texts(), trie, True)["chunks"] == 1.0
    trie.insert("c", -1.0, 9)  # free again afterwards
