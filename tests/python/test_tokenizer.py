"""FastTokenizer: construction, vocabulary replacement, the fixed encode pipeline and its batches."""
import collections
import gc
import math
import random
import sys
import threading
import time
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

import quillstem_core as qc

MS = "\u2581"
ESC_LEAD, ESC_SPACE = "\ue000", "\ue001"
# Folded to U+0020 after NFKC (those NFKC does not already fold).
EXOTIC_SPACES = set("\u00a0\u1680\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def normalize_oracle(text, space_char=MS):
    """The tokenizer's fixed normalization, built from unicodedata."""
    t = unicodedata.normalize("NFKC", text)
    t = "".join(" " if c in EXOTIC_SPACES else c for c in t)
    out = []
    for c in t:
        if c == ESC_LEAD:
            out.append(ESC_LEAD + ESC_LEAD)
        elif c == space_char:
            out.append(ESC_LEAD + ESC_SPACE)
        elif c == " ":
            out.append(space_char)
        else:
            out.append(c)
    return "".join(out)


def byte_tokens(s):
    return [f"<0x{b:02X}>" for b in s.encode()]


def from_byte_tokens(tokens):
    return bytes(int(t[3:5], 16) for t in tokens).decode()


# Characters that are NFKC-stable in every Unicode version the oracle may
# use, across scripts, plus a few that NFKC or the space folding change.
ALPHABET = (
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789"
    "éüñçßøå" "привет" "γειασου" "مرحبا" "שלום" "नमस्ते" "日本語中文" "ひらがなカタカナ" "한국어"
    "  \n\t.,!?'’-_#@:/()<|>" "\u0301\u0308"  # combining marks
    "\ufb01\uff21\uff11\u00a0\u3000\u2003"  # ligature, full-width, exotic spaces
    "\u2581\ue000\ue001"  # the metaspace and its escapes are ordinary text here
    "😀👍🏽"
)


def random_text(rng, max_len=30):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(max_len + 1)))


def covering_vocab(rng, samples, n_multi=150):
    """Every normalized character, a handful of multi-character tokens, unique ids."""
    chars = sorted({c for s in samples for c in normalize_oracle(s)} | set(normalize_oracle(ALPHABET)))
    vocab = [(c, -8.0 - rng.random(), i) for i, c in enumerate(chars)]
    normalized = [normalize_oracle(s) for s in samples]
    multi = set()
    while len(multi) < n_multi:
        s = rng.choice(normalized)
        if len(s) < 2:
            continue
        i = rng.randrange(len(s) - 1)
        multi.add(s[i:i + rng.randrange(2, 5)])
    for j, tok in enumerate(sorted(multi)):
        vocab.append((tok, -2.0 - 3 * rng.random(), len(chars) + j))
    return vocab


@pytest.fixture(scope="module")
def corpus():
    rng = random.Random(1234)
    samples = [random_text(rng) for _ in range(300)]
    vocab = covering_vocab(rng, samples)
    return samples, vocab


# ---- construction ---------------------------------------------------------------


def test_default_constructor_gives_empty_tokenizer():
    for tok in (qc.FastTokenizer(), qc.FastTokenizer(None), qc.FastTokenizer(vocab=None)):
        assert tok.encode("") == []
        assert tok.encode_ids("") == []
        assert tok.encode("a") == ["<0x61>"]
        with pytest.raises(ValueError) as e:
            tok.encode_ids("a")
        assert str(e.value) == 'decoded token "<0x61>" has no integer ID'


def test_accepted_vocabulary_forms():
    Entry = collections.namedtuple("Entry", "token log_p token_id")

    class Idx:
        def __index__(self):
            return 4

    class Seq:  # the bare sequence protocol, no abc registration
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    base = [("a", -1.0, 1), ("b", -1, 2), ("ab", -0.5, 3)]
    forms = [base, tuple(base), Seq(base), [Entry(*e) for e in base],
             [("a", -1.0, 1), ("b", -1.0, 2), ("ab", -0.5, Idx())]]
    for vocab in forms:
        tok = qc.FastTokenizer(vocab)
        assert tok.encode("ab") == ["ab"]
        assert tok.encode_ids("ab") == [3 if not isinstance(vocab[2][2], Idx) else 4]
    assert qc.FastTokenizer([]).encode("a") == ["<0x61>"]
    assert qc.FastTokenizer([("a", -1.0, 2**32 - 1)]).encode_ids("a") == [2**32 - 1]


class BadIter:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError("broken vocabulary")


CONSTRUCTOR_FAILURES = [
    # (kwargs, exception, message or None, note or None)
    (dict(vocab="abc"), TypeError, None, "vocab"),
    (dict(vocab=b"abc"), TypeError, None, "vocab"),
    (dict(vocab=5), TypeError, None, "vocab"),
    (dict(vocab={"a": (1.0, 2)}), TypeError, None, "vocab"),
    (dict(vocab=(e for e in [("a", -1.0, 1)])), TypeError, None, "vocab"),
    (dict(vocab=[["a", -1.0, 1]]), TypeError, None, "vocab"),
    (dict(vocab=[("a", -1.0)]), ValueError, "expected tuple of length 3, but got tuple of length 2", "vocab"),
    (dict(vocab=[("a", -1.0, 1, 2)]), ValueError, "expected tuple of length 3, but got tuple of length 4",
     "vocab"),
    (dict(vocab=[("a", -1.0, -1)]), OverflowError, "out of range integral type conversion attempted", "vocab"),
    (dict(vocab=[("a", -1.0, 2**32)]), OverflowError, "out of range integral type conversion attempted",
     "vocab"),
    (dict(vocab=[("a", -1.0, 1.0)]), TypeError, None, "vocab"),
    (dict(vocab=[("a", "x", 1)]), TypeError, None, "vocab"),
    (dict(vocab=[(b"a", -1.0, 1)]), TypeError, None, "vocab"),
    (dict(vocab=[("\ud800", -1.0, 1)]), UnicodeEncodeError, None, "vocab"),
    (dict(vocab=BadIter()), KeyError, None, "vocab"),
    (dict(vocab=[("", -1.0, 1)]), ValueError, "token must not be empty", None),
    (dict(vocab=[("a", float("nan"), 1)]), ValueError, "log_p must be finite", None),
    (dict(vocab=[("a", -1.0, 1), ("b", float("-inf"), 2)]), ValueError, "log_p must be finite", None),
    (dict(space_char="ab"), ValueError, "expected a string of length 1", "space_char"),
    (dict(space_char=""), ValueError, "expected a string of length 1", "space_char"),
    (dict(space_char=None), TypeError, None, "space_char"),
    # a lone surrogate is no scalar value: it would put invalid UTF-8 into every text
    (dict(space_char="\ud800"), UnicodeEncodeError, None, "space_char"),
    (dict(space_char="\udfff"), UnicodeEncodeError, None, "space_char"),
    (dict(byte_fallback=1), TypeError, None, "byte_fallback"),
    (dict(byte_fallback=None), TypeError, None, "byte_fallback"),
    # conversions run vocab, space_char, byte_fallback, and all before insertion
    (dict(vocab="abc", space_char="xx"), TypeError, None, "vocab"),
    (dict(vocab=[("", 0.0, 1)], space_char="xx"), ValueError, "expected a string of length 1", "space_char"),
    (dict(space_char="xx", byte_fallback=1), ValueError, "expected a string of length 1", "space_char"),
]


@pytest.mark.parametrize("kwargs, exc, message, note", CONSTRUCTOR_FAILURES)
def test_constructor_failures(kwargs, exc, message, note):
    with pytest.raises(exc) as e:
        qc.FastTokenizer(**kwargs)
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    if note is not None:
        assert notes == [f"while processing '{note}'"]
    else:
        assert notes == []


def test_string_vocabulary_message_says_why():
    with pytest.raises(TypeError, match="string") as e:
        qc.FastTokenizer("abc")
    assert "sequence" in str(e.value)


def test_argument_matching():
    with pytest.raises(TypeError):
        qc.FastTokenizer(None, MS, True, 1)
    with pytest.raises(TypeError):
        qc.FastTokenizer(vocabulary=[])
    with pytest.raises(TypeError):
        qc.FastTokenizer([], vocab=[])
    tok = qc.FastTokenizer(byte_fallback=False, space_char="_", vocab=[("a", -1.0, 1), ("_", -1.0, 2)])
    assert tok.encode("a a") == ["a", "_", "a"]
    with pytest.raises(TypeError, match="missing"):
        tok.encode()
    with pytest.raises(TypeError, match="missing"):
        tok.from_vocab()
    assert tok.encode(text="a") == tok.encode("a")
    assert tok.encode_ids_batch(texts=["a"]) == [[1]]
    with pytest.raises(TypeError) as e:
        tok.encode(b"a")
    assert e.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(UnicodeEncodeError):
        tok.encode_ids("\ud800")


def test_duplicate_token_keeps_last_occurrence():
    tok = qc.FastTokenizer([("ab", -1.0, 1), ("a", -1.0, 2), ("b", -1.0, 3), ("ab", -50.0, 9)])
    # The second "ab" scores far below "a" + "b", so the split wins; its id is the last one.
    assert tok.encode("ab") == ["a", "b"]
    tok = qc.FastTokenizer([("ab", -50.0, 1), ("a", -1.0, 2), ("b", -1.0, 3), ("ab", -1.0, 9)])
    assert tok.encode_ids("ab") == [9]


def test_reserved_space_char_constructs_and_every_encode_fails():
    for reserved in (ESC_LEAD, ESC_SPACE):
        tok = qc.FastTokenizer([("a", -1.0, 1)], space_char=reserved)
        calls = [lambda: tok.encode("a b"), lambda: tok.encode(""), lambda: tok.encode_ids("a"),
                 lambda: tok.encode_batch(["a", "b"]), lambda: tok.encode_ids_batch([""])]
        for call in calls:
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == "space_char conflicts with reserved metaspace escape characters"
        assert tok.encode_batch([]) == []  # nothing to normalize


# ---- the per-text pipeline ----------------------------------------------------------


def test_space_becomes_metaspace_and_words_are_cut_before_segmentation():
    assert qc.FastTokenizer().encode("a b") == byte_tokens("a") + byte_tokens(MS + "b")
    # "a▁" scores best but crosses the cut between "a" and "▁b".
    tok = qc.FastTokenizer([("a", -1.0, 1), ("b", -1.0, 2), (MS, -1.0, 3), ("a" + MS, -0.1, 4)])
    assert tok.encode("a b") == ["a", MS, "b"]
    tok.from_vocab([("a", -1.0, 1), ("b", -1.0, 2), (MS, -1.0, 3), (MS + "b", -1.0, 5)])
    assert tok.encode("a b") == ["a", MS + "b"]
    assert tok.encode_ids("a b") == [1, 5]


def test_space_char_is_the_tokenizers_own():
    # A space_char of U+0020 turns every space into the escape pair.
    assert qc.FastTokenizer(space_char=" ").encode(" ") == byte_tokens(ESC_LEAD + ESC_SPACE)
    tok = qc.FastTokenizer([("a", -1.0, 1), ("_", -1.0, 2), (MS, -1.0, 3)], space_char="_", byte_fallback=False)
    assert tok.encode("a a") == ["a", "_", "a"]
    assert tok.encode(MS) == [MS]  # the metaspace is not this tokenizer's space


def test_no_security_gate():
    tok = qc.FastTokenizer()
    for text in ["<|endoftext|>", "x<|y", ESC_LEAD + "a", ESC_SPACE]:
        tokens = tok.encode(text)
        assert from_byte_tokens(tokens) == normalize_oracle(text)


def test_combining_mark_is_snapped_to_its_base():
    # NFKC has no precomposed x with acute; the pattern alone would cut the mark off.
    vocab = [("x", -1.0, 1), ("\u0301", -1.0, 2), ("x\u0301", -1.5, 3)]
    tok = qc.FastTokenizer(vocab, byte_fallback=False)
    assert tok.encode("x\u0301") == ["x\u0301"]
    assert tok.encode_ids("x\u0301x\u0301") == [3, 3]


def test_decoder_failure_message_is_passed_unchanged():
    vocab = [("a", -1.0, 1)]
    tok = qc.FastTokenizer(vocab, byte_fallback=False)
    trie = qc.FastPrefixTrie()
    trie.insert("a", -1.0, 1)
    with pytest.raises(ValueError) as direct:
        qc.fast_viterbi_decode(MS + "z", trie, False)  # the failing pre-token
    for call in (tok.encode, tok.encode_ids, lambda t: tok.encode_batch(["a", t]),
                 lambda t: tok.encode_ids_batch([t])):
        with pytest.raises(ValueError) as e:
            call("a z")
        assert str(e.value) == str(direct.value)


def test_missing_id_message_quotes_the_token():
    tok = qc.FastTokenizer([("a", -1.0, 1)])
    assert tok.encode("a\t") == ["a", "<0x09>"]
    for call in (tok.encode_ids, lambda t: tok.encode_ids_batch([t])[0]):
        with pytest.raises(ValueError) as e:
            call("aé")
        assert str(e.value) == 'decoded token "<0xC3>" has no integer ID'
    tok = qc.FastTokenizer([("<0xC3>", -1.0, 7), ("<0xA9>", -1.0, 8)])
    assert tok.encode_ids("é") == [7, 8]


def test_tokens_tile_the_normalized_text_and_respect_pre_token_cuts(corpus):
    samples, vocab = corpus
    tok = qc.FastTokenizer(vocab, byte_fallback=False)
    known = {t for t, _, _ in vocab}
    for text in samples:
        tokens = tok.encode(text)
        norm = normalize_oracle(text)
        assert "".join(tokens) == norm, text
        assert set(tokens) <= known
        cuts, pos = set(), 0
        for t in tokens:
            pos += len(t)
            cuts.add(pos)
        pos = 0
        for piece in qc.fast_pre_tokenize(norm):
            pos += len(piece)
            assert pos in cuts, (text, piece)


def test_ids_follow_tokens(corpus):
    samples, vocab = corpus
    ids = {t: i for t, _, i in vocab}
    tok = qc.FastTokenizer(vocab)
    for text in samples:
        assert tok.encode_ids(text) == [ids[t] for t in tok.encode(text)]


def test_same_as_fused_encoder_where_the_gate_lets_text_through(corpus):
    samples, vocab = corpus
    tok = qc.FastTokenizer(vocab)
    trie = qc.FastPrefixTrie()
    for t, lp, i in vocab:
        trie.insert(t, lp, i)
    compared = 0
    for text in samples:
        if "<|" in unicodedata.normalize("NFKC", text) or ESC_LEAD in text or ESC_SPACE in text:
            continue
        assert tok.encode(text) == qc.fast_encode_text_native(text, trie, True), text
        compared += 1
    assert compared > 50


def test_byte_fallback_round_trips_arbitrary_text():
    rng = random.Random(7)
    tok = qc.FastTokenizer()
    for _ in range(100):
        text = "".join(chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0x3000),
                                       rng.randrange(0x10000, 0x10FFFF)]))
                       for _ in range(rng.randrange(12)))
        text = "".join(c for c in text if not 0xD800 <= ord(c) <= 0xDFFF)
        tokens = tok.encode(text)
        assert from_byte_tokens(tokens) == normalize_oracle(text)


def test_ids_of_every_size_come_back_right_and_outlive_the_tokenizer():
    # Small ids, ids on both sides of the bound of the tokenizer's table of
    # id objects, and the largest id; the letters form one pre-token.
    ids = [0, 1, 255, 256, 257, 70000, 2**20 - 1, 2**20, 2**20 + 1, 2**31, 2**32 - 1]
    letters = "abcdefghijk"
    tok = qc.FastTokenizer([(c, -1.0, i) for c, i in zip(letters, ids)], byte_fallback=False)
    text = letters + letters[::-1]
    expected = ids + ids[::-1]
    results = [tok.encode_ids(text) for _ in range(3)] + tok.encode_ids_batch([text] * 40)
    assert all(r == expected for r in results)
    kept = results[1][5]  # 70000, made once and handed out again
    before = sys.getrefcount(kept)
    for _ in range(200):
        tok.encode_ids(text)
        tok.encode_ids_batch([text, text])
    assert sys.getrefcount(kept) == before
    results[0].append(-1)  # every result is a list of its own
    del tok
    gc.collect()
    assert all(r == expected for r in results[1:])
    assert [int(str(x)) for x in results[-1]] == expected


def test_tokenizers_never_see_each_others_segmentations():
    """Each tokenizer has its own word cache, also when one thread alternates
    between tokenizers and when a new one takes the place of a dropped one."""
    split_a = [("he", -1.0, 1), ("llo", -1.0, 2), (MS, -1.0, 3)]
    split_b = [("hel", -1.0, 4), ("lo", -1.0, 5), (MS, -1.0, 6)]
    text = "hello hello"
    expected = {1: [1, 2, 3, 1, 2], 4: [4, 5, 6, 4, 5]}
    kept = {1: qc.FastTokenizer(split_a), 4: qc.FastTokenizer(split_b)}
    for i in range(40):
        vocab = split_a if i % 2 else split_b
        first = vocab[0][2]
        tok = qc.FastTokenizer(vocab)  # made right after the last one was dropped
        assert tok.encode_ids(text) == expected[first]
        assert tok.encode_ids_batch([text] * 3) == [expected[first]] * 3
        for k, other in kept.items():
            assert other.encode_ids(text) == expected[k]
        other = kept[5 - first]
        other.from_vocab(vocab)  # a new trie in an old object
        assert other.encode_ids(text) == expected[first]
        assert other.encode_ids_batch([text]) == [expected[first]]
        other.from_vocab(split_a if first == 4 else split_b)
        del tok


# ---- batches ---------------------------------------------------------------------


def test_batch_equals_per_text_encode(corpus):
    samples, vocab = corpus
    tok = qc.FastTokenizer(vocab)
    rng = random.Random(99)
    assert tok.encode_batch([]) == []
    assert tok.encode_ids_batch(()) == []
    for n in (1, 2, 5, 31, 32, 33, 257):
        batch = [rng.choice(samples) for _ in range(n)]
        assert tok.encode_batch(batch) == [tok.encode(t) for t in batch]
        assert tok.encode_ids_batch(batch) == [tok.encode_ids(t) for t in batch]
    assert tok.encode_batch(iter(samples[:10])) == [tok.encode(t) for t in samples[:10]]
    # Texts long enough to get storage of their own, between short ones, and
    # more ids than one thread's share of storage holds.
    long_text = " ".join(samples * 4)
    batch = [long_text] + samples * 4 + [long_text, ""] + samples * 4
    assert tok.encode_ids_batch(batch) == [tok.encode_ids(t) for t in batch]


def per_text_outcome(encode, texts):
    """What a batch must give: every per-text result, or the set of messages it may raise."""
    results, failures = [], set()
    for t in texts:
        try:
            results.append(encode(t))
        except ValueError as e:
            failures.add(str(e))
    return results, failures


# Mostly the multilingual alphabet (so words hit the vocabulary and the cache),
# sometimes any character that a str can encode to UTF-8.
_batch_chars = st.one_of(st.sampled_from(ALPHABET), st.characters(blacklist_categories=("Cs",)))
_batches = st.lists(st.text(_batch_chars, max_size=40), max_size=70)


@pytest.fixture(scope="module")
def warm_tokenizers(corpus):
    """One tokenizer per byte_fallback, shared by all examples so their caches stay warm."""
    _, vocab = corpus
    return {bf: qc.FastTokenizer(vocab, byte_fallback=bf) for bf in (False, True)}


@settings(max_examples=150, deadline=None)
@given(texts=_batches, byte_fallback=st.booleans(), as_tuple=st.booleans())
def test_any_batch_equals_per_text_encode(warm_tokenizers, texts, byte_fallback, as_tuple):
    tok = warm_tokenizers[byte_fallback]
    batch = tuple(texts) if as_tuple else texts
    for batch_fn, one_fn in ((tok.encode_batch, tok.encode), (tok.encode_ids_batch, tok.encode_ids)):
        expected, failures = per_text_outcome(one_fn, texts)
        if failures:
            # exactly one of the failing texts is reported, which one is not fixed
            with pytest.raises(ValueError) as e:
                batch_fn(batch)
            assert str(e.value) in failures
        else:
            assert batch_fn(batch) == expected


def test_batch_input_rules_apply():
    tok = qc.FastTokenizer()
    for bad, message in [("abc", "batch input must be a list or sequence of strings, not a single string/bytes object"),
                         (5, "batch input must be a list, tuple, or sequence of strings")]:
        for call in (tok.encode_batch, tok.encode_ids_batch):
            with pytest.raises(ValueError) as e:
                call(bad)
            assert str(e.value) == message
    with pytest.raises(ValueError, match="batch elements must be strings: .*NoneType"):
        tok.encode_batch(["a", None])


def test_one_failure_fails_the_whole_batch():
    tok = qc.FastTokenizer([("a", -1.0, 1)], byte_fallback=False)
    batch = ["a"] * 40 + ["z"] + ["a"] * 40 + ["q"]
    with pytest.raises(ValueError):
        tok.encode_batch(batch)
    assert tok.encode_batch(["a"] * 40) == [["a"]] * 40


# ---- from_vocab ------------------------------------------------------------------


def test_from_vocab_replaces_the_whole_vocabulary():
    tok = qc.FastTokenizer([("old", -1.0, 1), ("o", -1.0, 2), ("l", -1.0, 3), ("d", -1.0, 4)])
    assert tok.encode_ids("old") == [1]
    assert tok.from_vocab([("n", -1.0, 10), ("e", -1.0, 11), ("w", -1.0, 12)]) is None
    assert tok.encode_ids("new") == [10, 11, 12]
    with pytest.raises(ValueError, match="has no integer ID"):
        tok.encode_ids("old")  # the old words were dropped with their cache too
    assert tok.encode("old") == byte_tokens("old")


def test_tokens_come_out_as_their_own_text_whatever_their_ids():
    """Token strs are kept per id and shared between results: tokens that share an id, ids at and past the
    last kept one, byte tokens without an id, and a vocabulary replaced under the same ids must each still
    come out as their own text, in every round (later rounds meet the kept strs)."""
    def vocab(case):
        return [(case(t), lp, i) for t, lp, i in [
            (MS, -3.0, 1), ("a", -3.0, 2), ("b", -3.0, 3), ("c", -3.0, 4), ("d", -3.0, 5),
            ("ab", -1.0, 7), ("cd", -1.0, 7), (MS + "ab", -1.5, (1 << 18) - 1), (MS + "cd", -1.5, 1 << 18),
            ("abcd", -1.0, 2**32 - 1)]]

    texts = ["ab cd", "cd ab", "abcd ab cd", "é ab cd ü", "cdab", "ab" * 50]
    tok = qc.FastTokenizer(vocab(str))
    for case in (str, str.upper):
        if case is str.upper:
            tok.from_vocab(vocab(case))
        cased = [case(t) for t in texts]
        # encode_with_offsets makes its token strs on a path of its own.
        expected = [[s[0] for s in tok.encode_with_offsets(t)] for t in cased]
        assert any(case("ab") in e and case("cd") in e for e in expected)  # the shared id is met
        assert any("<0xC3>" in e for e in expected)
        for _ in range(3):
            assert [tok.encode(t) for t in cased] == expected
            assert tok.encode_batch(cased) == expected


def test_from_vocab_failure_keeps_the_entries_before_it():
    tok = qc.FastTokenizer([("old", -1.0, 1)])
    with pytest.raises(ValueError) as e:
        tok.from_vocab([("x", -1.0, 5), ("", -1.0, 6), ("y", -1.0, 7)])
    assert str(e.value) == "token must not be empty"
    assert tok.encode_ids("x") == [5]
    assert tok.encode("y") == ["<0x79>"]
    assert tok.encode("old") == byte_tokens("old")
    with pytest.raises(ValueError, match="log_p must be finite"):
        tok.from_vocab([("p", -1.0, 8), ("q", float("inf"), 9)])
    assert tok.encode_ids("p") == [8]
    assert tok.encode("x") == ["<0x78>"]


@pytest.mark.parametrize("bad, exc", [("abc", TypeError), (None, TypeError), (5, TypeError),
                                      ([("a", -1.0)], ValueError), ([("a", -1.0, -1)], OverflowError),
                                      ([("a", -1.0, 1), ("b", None, 2)], TypeError), (BadIter(), KeyError)])
def test_from_vocab_conversion_failure_leaves_old_vocabulary(bad, exc):
    tok = qc.FastTokenizer([("ab", -1.0, 3)], byte_fallback=False)
    assert tok.encode_ids("ab") == [3]
    with pytest.raises(exc) as e:
        tok.from_vocab(bad)
    assert e.value.__notes__ == ["while processing 'vocab'"]
    assert tok.encode_ids("ab") == [3]
    # the cached word still decodes and so do new words of the old vocabulary
    assert tok.encode_ids("abab") == [3, 3]


def test_from_vocab_keeps_space_char_and_byte_fallback():
    tok = qc.FastTokenizer(space_char="_", byte_fallback=False)
    tok.from_vocab([("a", -1.0, 1), ("_", -1.0, 2)])
    assert tok.encode("a a") == ["a", "_", "a"]
    with pytest.raises(ValueError):
        tok.encode("b")


def test_borrow_conflicts_are_immediate():
    tok = qc.FastTokenizer([("a", -1.0, 1)])
    seen = []

    class Reentrant:
        """A vocabulary that uses the tokenizer while from_vocab reads it."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            for call in (lambda: tok.encode("a"), lambda: tok.encode_batch(["a"]),
                         lambda: tok.from_vocab([])):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return ("b", -1.0, 2)

    tok.from_vocab(Reentrant())
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
    assert tok.encode_ids("b") == [2]

    def texts():
        # encode_batch holds a shared borrow while it reads its texts
        try:
            tok.from_vocab([])
        except RuntimeError as e:
            seen.append(str(e))
        yield "b"
        seen.append(tok.encode("b"))

    assert tok.encode_batch(texts()) == [["b"]]
    assert seen[3:] == ["Already borrowed", ["b"]]


class SlowSequence:
    """A vocabulary read through Python code, so other threads run while from_vocab converts it."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.fixture
def fast_thread_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_concurrent_encodes_and_from_vocab(corpus, fast_thread_switching):
    """Batches, single encodes and vocabulary reloads on one tokenizer from several threads:
    the only failures are the two borrow errors, and every result is the sequential one."""
    samples, vocab = corpus
    tok = qc.FastTokenizer(vocab)
    batch = samples[:64]
    expected = {"encode_batch": tok.encode_batch(batch), "encode_ids_batch": tok.encode_ids_batch(batch)}
    expected_one = {t: (tok.encode(t), tok.encode_ids(t)) for t in batch}
    lock = threading.Lock()
    problems, borrow_errors, successes = [], collections.Counter(), collections.Counter()
    stop = threading.Event()

    def record(kind, call):
        try:
            ok = call()
        except RuntimeError as e:
            with lock:
                borrow_errors[str(e)] += 1
            return
        except Exception as e:  # anything else is a fault
            with lock:
                problems.append(f"{kind}: {e!r}")
            return
        with lock:
            successes[kind] += 1
            if not ok:
                problems.append(f"{kind}: result differs from the sequential one")

    def batches(method):
        while not stop.is_set():
            record(method, lambda: getattr(tok, method)(batch) == expected[method])

    def singles(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            t = rng.choice(batch)
            record("encode", lambda: tok.encode(t) == expected_one[t][0])
            record("encode_ids", lambda: tok.encode_ids(t) == expected_one[t][1])

    def reloader():
        n = 0
        while not stop.is_set():
            n += 1
            source = SlowSequence(vocab) if n % 2 else vocab
            record("from_vocab", lambda: tok.from_vocab(source) is None)
            time.sleep(0.0002)

    threads = [threading.Thread(target=batches, args=("encode_batch",)),
               threading.Thread(target=batches, args=("encode_batch",)),
               threading.Thread(target=batches, args=("encode_ids_batch",)),
               threading.Thread(target=singles, args=(3,)),
               threading.Thread(target=reloader)]
    for th in threads:
        th.start()
    # Run for a moment, longer if the reloader has not got through yet (bounded).
    start = time.monotonic()
    while time.monotonic() - start < 20:
        time.sleep(0.05)
        with lock:
            enough = successes["from_vocab"] >= 3 and successes["encode_batch"] >= 3
        if enough and time.monotonic() - start > 1.0:
            break
    stop.set()
    for th in threads:
        th.join(timeout=30)
    assert not any(th.is_alive() for th in threads)
    assert problems == []
    assert set(borrow_errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert min(successes[k] for k in ("encode_batch", "encode_ids_batch", "encode", "encode_ids", "from_vocab")) > 0
    assert tok.encode_batch(batch) == expected["encode_batch"]


def test_class_surface():
    T = qc.FastTokenizer
    assert T.__module__ == "builtins" and T.__name__ == "FastTokenizer"
    for name, sig in [("from_vocab", "($self, vocab)"), ("encode", "($self, text)"),
                      ("encode_batch", "($self, texts)"), ("encode_ids", "($self, text)"),
                      ("encode_ids_batch", "($self, texts)")]:
        assert getattr(T, name).__text_signature__ == sig
        assert getattr(T, name).__doc__ in (None, "")
    assert T.__text_signature__ == "(vocab=None, space_char='\\u2581', byte_fallback=True)"
    with pytest.raises(AttributeError):
        T().space_char


@pytest.mark.parametrize("vocab, text", [
    ([("<|unk|>", 0.0, 0), ("h", -1e308, 1), ("e", -1e308, 2)], "hello world"),
    ([("<|unk|>", 0.0, 0), ("a", -1e308, 1)], "aa"),
    ([("<|unk|>", 0.0, 0), ("a", -1e306, 1)], "a" * 200),
    ([("<|unk|>", 0.0, 0), ("<0x61>", -1.7976931348623157e308, 1), ("\u2581", 1e308, 2)], "a a aa"),
])
def test_scores_whose_sums_overflow_still_encode(vocab, text):
    """Path sums beyond the double range: the same tokens as with every score
    scaled by 2**-200 (exact, and far from overflow)."""
    tok = qc.FastTokenizer(vocab)
    scaled = qc.FastTokenizer([(t, math.ldexp(s, -200), i) for t, s, i in vocab]
                              + [(f"<0x{b:02X}>", math.ldexp(-10.0, -200), 1000 + b) for b in range(256)
                                 if f"<0x{b:02X}>" not in {t for t, _, _ in vocab}])
    assert tok.encode(text) == scaled.encode(text)


def test_reprs_say_size_byte_fallback_and_space_char():
    vocab = [("<|unk|>", 0.0, 0), ("a", -1.0, 1), ("\u2581a", -1.5, 2)]
    assert repr(qc.FastTokenizer(vocab)) == "FastTokenizer(vocab_size=3, space_char='\u2581', byte_fallback=True)"
    assert repr(qc.FastTokenizer(vocab, space_char="_", byte_fallback=False)) == (
        "FastTokenizer(vocab_size=3, space_char='_', byte_fallback=False)")
    assert repr(qc.FastTokenizer()) == "FastTokenizer(vocab_size=0, space_char='\u2581', byte_fallback=True)"
    trie = qc.FastPrefixTrie(max_subword_len=4)
    assert repr(trie) == "FastPrefixTrie(tokens=0, max_subword_len=4)"
    trie.insert("ab", -1.0, 0)
    trie.insert("b", -2.0, None)
    assert repr(trie) == "FastPrefixTrie(tokens=2, max_subword_len=4)"
    assert repr(qc.FastPrefixTrie()) == "FastPrefixTrie(tokens=0, max_subword_len=None)"

    class Sub(qc.FastPrefixTrie):
        pass

    assert repr(Sub()) == "Sub(tokens=0, max_subword_len=None)"
