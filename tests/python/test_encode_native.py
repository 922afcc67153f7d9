"""Fused encoders: the security gate, single-text and batch forms checked
against the composition of the separate steps over real multilingual text,
the plain batch encoder's messages, and interpreter-lock release."""
import gc
import itertools
import threading
import time

import pytest

import quillstem_core as qc
from pretok_reference import MULTILINGUAL

MS = "\u2581"
ESCAPE_MSG = "text contains private-use metaspace escape characters; use the Python pipeline"
CONTROL_MSG = "text contains control-token syntax after NFKC; use the Python pipeline"
SPACE_MSG = "space_char conflicts with reserved metaspace escape characters"
DISCONNECTED = "lattice disconnected at character index {}; enable byte fallback or provide complete vocabulary coverage"

NATIVE_BATCHES = [qc.fast_encode_text_native_batch, qc.fast_encode_text_native_ids_batch]
NATIVE_ALL = [qc.fast_encode_text_native, qc.fast_encode_text_native_ids] + NATIVE_BATCHES

# Normalization options handed to both the fused encoders and fast_normalize.
OPTION_SETS = [
    {},
    {"lowercase": True, "collapse_whitespaces": True, "strip_whitespace": True},
    {"normalize_unicode": False, "normalize_punctuation": True},
    {"normalize_unicode_spaces": False, "space_char": " "},
]

# Texts the gate accepts; the last corpus line holds a control token.
ACCEPTED = [t for t in MULTILINGUAL if "<|" not in t]


def build_vocab():
    """Every character of the normalized corpus, plus its pre-tokens and their
    two-character prefixes as better-scoring tokens; ids in insertion order.
    A few characters are left out so that byte fallback is exercised too;
    the byte tokens have ids."""
    trie = qc.FastPrefixTrie()
    seen = {}

    def add(tok, lp):
        if tok not in seen:
            seen[tok] = len(seen)
            trie.insert(tok, lp, seen[tok])

    for text in MULTILINGUAL:
        for opts in OPTION_SETS:
            norm = qc.fast_normalize(text, **opts)
            for piece in qc.fast_pre_tokenize(norm):
                if len(piece) <= 8:
                    add(piece, -2.0 - 0.1 * len(piece))
                add(piece[:2], -4.0)
            for ch in norm:
                if ch not in "ÄЪ🌈":
                    add(ch, -8.0)
    add("\ue000", -3.0)
    add("\ue001", -3.0)
    add(" ", -3.0)
    for b in range(256):
        add(f"<0x{b:02X}>", -10.0)
    return trie


@pytest.fixture(scope="module")
def trie():
    return build_vocab()


def composed(text, trie, byte_fallback=True, **opts):
    """fast_normalize, then fast_pre_tokenize, then a decode of each pre-token."""
    norm = qc.fast_normalize(text, **opts)
    spans = [s for piece in qc.fast_pre_tokenize(norm) for s in qc.fast_viterbi_decode(piece, trie, byte_fallback)]
    return [s.token for s in spans], [s.token_id for s in spans]


# ---- single text -----------------------------------------------------------------------

@pytest.mark.parametrize("opts", OPTION_SETS)
@pytest.mark.parametrize("text", ACCEPTED + ["", MS + "keep" + MS + "escapes", "a \u2581 b"])
def test_fused_equals_the_composition(trie, text, opts):
    tokens, ids = composed(text, trie, **opts)
    assert None not in ids
    assert qc.fast_encode_text_native(text, trie, **opts) == tokens
    assert qc.fast_encode_text_native_ids(text, trie, **opts) == ids


def test_metaspace_in_the_text_reaches_the_decoder_escaped(trie):
    assert "\ue000" in qc.fast_encode_text_native("a\u2581b", trie)
    byte_tokens = qc.fast_encode_text_native("x\u2581", qc.FastPrefixTrie())
    assert byte_tokens == ["<0x78>", "<0xEE>", "<0x80>", "<0x80>", "<0xEE>", "<0x80>", "<0x81>"]


def test_byte_fallback_off_passes_the_decoder_message_unchanged():
    t = qc.FastPrefixTrie()
    for tok in [MS, "a", MS + "a"]:
        t.insert(tok, -1.0, len(tok))
    for f in NATIVE_ALL:
        arg = "a ab" if f in (qc.fast_encode_text_native, qc.fast_encode_text_native_ids) else ["a", "a ab"]
        with pytest.raises(ValueError) as e:
            f(arg, t, False)
        # The index is the failing pre-token's length ("\u2581ab").
        assert str(e.value) == DISCONNECTED.format(3)


@pytest.mark.parametrize("text, message", [
    ("\ue000", ESCAPE_MSG),
    ("ab\ue001cd", ESCAPE_MSG),
    ("\ue001<|x|>", ESCAPE_MSG),  # the escape test comes first
    ("<|", CONTROL_MSG),
    ("a <|b", CONTROL_MSG),  # no closing |> needed
    ("<|endoftext|>", CONTROL_MSG),
    ("\uff1c\uff5cx", CONTROL_MSG),  # full-width forms become <| under NFKC
    ("<\uff5c", CONTROL_MSG),
    ("\ufe64|", CONTROL_MSG),  # small less-than sign
    ("< |", None),
    ("<a|", None),
    ("|<", None),
    ("<\u200b|", None),
    ("\u2581", None),
    ("", None),
])
@pytest.mark.parametrize("normalize_unicode", [True, False])
def test_gate(trie, text, message, normalize_unicode):
    for f in NATIVE_ALL:
        arg = text if f in (qc.fast_encode_text_native, qc.fast_encode_text_native_ids) else [text]
        if message is None:
            f(arg, trie, normalize_unicode=normalize_unicode)
        else:
            with pytest.raises(ValueError) as e:
                f(arg, trie, normalize_unicode=normalize_unicode)
            assert str(e.value) == message


@pytest.mark.parametrize("text, message", [("a\ue000", ESCAPE_MSG), ("<|x", CONTROL_MSG), ("ab", SPACE_MSG)])
@pytest.mark.parametrize("space_char", ["\ue000", "\ue001"])
def test_gate_runs_before_the_space_char_check(trie, text, message, space_char):
    for f in NATIVE_ALL:
        arg = text if f in (qc.fast_encode_text_native, qc.fast_encode_text_native_ids) else [text]
        with pytest.raises(ValueError) as e:
            f(arg, trie, space_char=space_char)
        assert str(e.value) == message


@pytest.mark.parametrize("token, quoted", [
    ("z", '"z"'),
    ('"', '"\\""'),
    ("\\", '"\\\\"'),
    ("'", "\"'\""),
    ("\t", '"\\t"'),
    ("\r\n", '"\\r\\n"'),
    ("\0", '"\\0"'),
    ("e\u0301", '"e\\u{301}"'),
    ("\u200b", '"\\u{200b}"'),
    ("\x7f", '"\\u{7f}"'),
    ("ü", '"ü"'),
])
def test_ids_form_names_the_token_without_id(token, quoted):
    # Each token is one pre-token of its own, decoded whole (a vocabulary
    # token beats byte fallback).
    t = qc.FastPrefixTrie()
    t.insert(token, -1.0, None)
    message = f"fast_encode_text_native_ids: decoded token {quoted} has no integer ID"
    assert qc.fast_encode_text_native(token, t, normalize_unicode=False) == [token]
    for f in [qc.fast_encode_text_native_ids, qc.fast_encode_text_native_ids_batch]:
        arg = token if f is qc.fast_encode_text_native_ids else [token]
        with pytest.raises(ValueError) as e:
            f(arg, t, normalize_unicode=False)
        assert str(e.value) == message


def test_ids_form_refuses_a_byte_token_missing_from_the_vocabulary():
    t = qc.FastPrefixTrie()
    t.insert("a", -1.0, 1)
    assert qc.fast_encode_text_native("aé", t) == ["a", "<0xC3>", "<0xA9>"]
    with pytest.raises(ValueError) as e:
        qc.fast_encode_text_native_ids("aé", t)
    assert str(e.value) == 'fast_encode_text_native_ids: decoded token "<0xC3>" has no integer ID'
    t.insert("<0xC3>", -1.0, 2)
    t.insert("<0xA9>", -1.0, 3)
    t.clear_seg_cache()
    assert qc.fast_encode_text_native_ids("aé", t) == [1, 2, 3]


def test_a_failing_text_returns_nothing_and_keeps_the_words_decoded_before():
    t = qc.FastPrefixTrie()
    for i, tok in enumerate(["a", "b", "c", "d", MS, "ab", MS + "cd"]):
        t.insert(tok, -1.0, i)
    t.insert("q", -1.0, None)
    with pytest.raises(ValueError) as direct:
        qc.fast_viterbi_decode(MS + "zz", t, False)
    t.clear_seg_cache()
    no_id = 'fast_encode_text_native_ids: decoded token "q" has no integer ID'
    cases = [
        # (single-text function, its batch form, text, options, message, words left in the cache
        # by the text alone and by the batch ["ab", text, "cd"], which runs its texts in order)
        (qc.fast_encode_text_native, qc.fast_encode_text_native_batch, "ab cd zz ab", {}, str(direct.value),
         2, 2),
        (qc.fast_encode_text_native_ids, qc.fast_encode_text_native_ids_batch, "ab cd zz ab", {},
         str(direct.value), 2, 2),
        # the word holding the id-less token was decoded, and stored, before its ids were read
        (qc.fast_encode_text_native_ids, qc.fast_encode_text_native_ids_batch, "ab cd q ab", {}, no_id, 3, 3),
        # refused before anything is decoded
        (qc.fast_encode_text_native, qc.fast_encode_text_native_batch, "ab cd <|", {}, CONTROL_MSG, 0, 1),
        (qc.fast_encode_text_native_ids, qc.fast_encode_text_native_ids_batch, "ab \uff1c\uff5c", {},
         CONTROL_MSG, 0, 1),
        (qc.fast_encode_text_native, qc.fast_encode_text_native_batch, "ab \ue000", {}, ESCAPE_MSG, 0, 1),
        # the reserved space_char stops the batch at its first text
        (qc.fast_encode_text_native_ids, qc.fast_encode_text_native_ids_batch, "ab cd", {"space_char": "\ue001"},
         SPACE_MSG, 0, 0),
    ]
    for single, batch, text, opts, message, alone, in_batch in cases:
        for call, words in ((lambda: single(text, t, False, **opts), alone),
                            (lambda: batch(["ab", text, "cd"], t, False, **opts), in_batch)):
            t.clear_seg_cache()
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == message
            assert t.seg_cache_len() == words, (text, message)


@pytest.mark.parametrize("call, exc, note", [
    (lambda t: qc.fast_encode_text_native(b"x", None), TypeError, "text"),
    (lambda t: qc.fast_encode_text_native("x", None), TypeError, "trie"),
    (lambda t: qc.fast_encode_text_native("x", t, 1), TypeError, "byte_fallback"),
    (lambda t: qc.fast_encode_text_native("x", t, space_char=""), ValueError, "space_char"),
    (lambda t: qc.fast_encode_text_native_ids("x", t, space_char=None), TypeError, "space_char"),
    (lambda t: qc.fast_encode_text_native_ids("x", t, normalize_unicode=None), TypeError, "normalize_unicode"),
    (lambda t: qc.fast_encode_text_native("x", t, strip_whitespace=0), TypeError, "strip_whitespace"),
    # The batch forms convert their other arguments before looking at texts.
    (lambda t: qc.fast_encode_text_native_batch("not a batch", None), TypeError, "trie"),
    (lambda t: qc.fast_encode_text_native_ids_batch(42, t, lowercase="yes"), TypeError, "lowercase"),
    (lambda t: qc.fast_encode_text_native_batch(42, t, space_char="ab"), ValueError, "space_char"),
    (lambda t: qc.fast_encode_text_batch(42, t, space_char="ab"), ValueError, "space_char"),
    (lambda t: qc.fast_encode_text_batch(42, None), TypeError, "trie"),
])
def test_argument_conversion_comes_first(trie, call, exc, note):
    with pytest.raises(exc) as e:
        call(trie)
    assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


# ---- batches ---------------------------------------------------------------------------

def corpus_batch(n):
    return [text for text, _ in zip(itertools.cycle(ACCEPTED), range(n))]


@pytest.mark.parametrize("n", [0, 1, 31, 32, 100, 1000])
def test_batches_equal_per_text_results(trie, n):
    texts = corpus_batch(n)
    for opts in OPTION_SETS[:2]:
        assert qc.fast_encode_text_native_batch(texts, trie, **opts) == [
            qc.fast_encode_text_native(t, trie, **opts) for t in texts]
        assert qc.fast_encode_text_native_ids_batch(tuple(texts), trie, **opts) == [
            qc.fast_encode_text_native_ids(t, trie, **opts) for t in texts]
    assert qc.fast_encode_text_batch(iter(texts), trie) == [qc.fast_encode_text_batch([t], trie)[0] for t in texts]


def test_id_lists_keep_their_values_across_inserts_and_after_the_trie():
    # The trie keeps the ints of the ids it hands out; ids from 2**20 up are
    # made afresh, and lists own their ints, so they outlive the trie.
    t = qc.FastPrefixTrie()
    for tok, i in [("a", 1), ("b", 4), ("c", 6), (MS, 3), (MS + "b", 2**20 + 7), (MS + "c", 2**32 - 1)]:
        t.insert(tok, -1.0, i)
    expected = [1, 2**20 + 7, 2**32 - 1]
    texts = ["a b c"] * 40
    single = qc.fast_encode_text_native_ids("a b c", t, byte_fallback=False)
    batch = qc.fast_encode_text_native_ids_batch(texts, t, byte_fallback=False)
    assert single == expected and batch == [expected] * 40
    t.insert(MS + "a", -0.5, 9)
    assert qc.fast_encode_text_native_ids("c a", t, byte_fallback=False) == [6, 9]
    del t
    gc.collect()
    assert single == expected and batch == [expected] * 40


def test_empty_batches_and_the_reserved_space_char(trie):
    for f in NATIVE_BATCHES:
        assert f([], trie, space_char="\ue000") == []
        assert f((), trie, True, "\ue001") == []
        with pytest.raises(ValueError) as e:
            f(["a"], trie, space_char="\ue000")
        assert str(e.value) == SPACE_MSG
    assert qc.fast_encode_text_batch([], trie) == []
    assert qc.fast_encode_text_batch([], trie, space_char=" ") == []
    for sc in ["\ue000", "\ue001"]:
        # Checked before texts is looked at: an unreadable batch is not reported.
        for texts in ([], ["a"], 42):
            with pytest.raises(ValueError) as e:
                qc.fast_encode_text_batch(texts, trie, True, sc)
            assert str(e.value) == SPACE_MSG


def test_small_native_batch_stops_at_its_first_failing_text():
    t = qc.FastPrefixTrie()
    for i, ch in enumerate("abcdefghijklmnopqrstuvwxyz0123456789" + MS):
        t.insert(ch, -1.0, i)
    texts = [f"x w{chr(97 + i % 26)}{i}" for i in range(31)]
    texts[2] = "bad\ue000"
    texts[6] = "bad<|"
    for f in NATIVE_BATCHES:
        t.clear_seg_cache()
        with pytest.raises(ValueError) as e:
            f(texts, t)
        assert str(e.value) == ESCAPE_MSG
        # Only the two texts before the failing one were decoded.
        assert t.seg_cache_len() == len({p for x in texts[:2] for p in qc.fast_pre_tokenize(qc.fast_normalize(x))})
    for f in NATIVE_BATCHES:
        with pytest.raises(ValueError) as e:
            f(texts + ["x"], t)
        assert str(e.value) in {ESCAPE_MSG, CONTROL_MSG}


def test_parallel_native_batch_reports_one_failure(trie):
    texts = corpus_batch(100)
    failing = {5: "a\ue000", 50: "<|x|>", 90: "ok", 97: "b\ue001"}
    texts = [failing.get(i, x) for i, x in enumerate(texts)]
    for f in NATIVE_BATCHES:
        with pytest.raises(ValueError) as e:
            f(texts, trie)
        assert str(e.value) in {ESCAPE_MSG, CONTROL_MSG}


def test_control_token_refused_natively_but_encoded_by_the_plain_batch():
    t = qc.FastPrefixTrie()
    for i, tok in enumerate(["<|x|>", " ", "a", "<", "|", ">", "x"]):
        t.insert(tok, -1.0, i)
    for f in NATIVE_BATCHES:
        with pytest.raises(ValueError) as e:
            f(["a <|x|>"], t)
        assert str(e.value) == CONTROL_MSG
    # The simple pattern keeps the complete control token as one pre-token,
    # and the default space_char leaves spaces as pre-tokens of their own.
    assert qc.fast_encode_text_batch(["a <|x|> a"], t) == [[2, 1, 0, 1, 2]]


def test_plain_batch_normalizes_with_nfkc_and_spaces_only():
    t = qc.FastPrefixTrie()
    for i, tok in enumerate(["a", "b", "_", "\ue000", "\ue001", MS, "\uff41", "A", "-"]):
        t.insert(tok, -1.0, i)
    # NFKC folds the full-width letter; U+3000 and U+00A0 become space_char;
    # no escaping, lowercasing or punctuation folding; the gate is not run.
    assert qc.fast_encode_text_batch(["\uff41\u3000A\u1680b"], t, True, "_") == [[0, 2, 7, 2, 1]]
    assert qc.fast_encode_text_batch(["a" + MS + "\ue000"], t, False, MS) == [[0, 5, 3]]


def test_plain_batch_messages_name_the_input_position():
    t = qc.FastPrefixTrie()
    for i, ch in enumerate("ab "):
        t.insert(ch, -1.0, i)
    t.insert("z", -1.0, None)
    texts = ["ab"] * 10
    texts[4] = "ab ab\u0301 ab"
    with pytest.raises(ValueError) as e:
        qc.fast_encode_text_batch(texts, t, False)
    assert str(e.value) == ('fast_encode_text_batch: Viterbi decode failed for input #4 (chunk "ab\\u{301}"): '
                            + DISCONNECTED.format(3))
    texts = ["ab"] * 100
    texts[57] = 'ab\t"'
    with pytest.raises(ValueError) as e:
        qc.fast_encode_text_batch(texts, t, False)
    assert str(e.value).startswith('fast_encode_text_batch: Viterbi decode failed for input #57 (chunk "\\t"): ')
    with pytest.raises(ValueError) as e:
        qc.fast_encode_text_batch(["ab", "a z"], t, False)
    assert str(e.value) == 'fast_encode_text_batch: decoded token "z" has no integer ID'


def test_plain_batch_doc_string():
    assert qc.fast_encode_text_batch.__doc__ == (
        "Native end-to-end pipeline: raw texts -> normalize -> regex pre-tokenize -> Viterbi DAG -> token IDs.\n"
        "Executes completely in parallel across all CPU cores with the Python GIL released.")
    for f in [qc.fast_encode_text_native, qc.fast_encode_text_native_ids] + NATIVE_BATCHES:
        assert f.__doc__ and f.__text_signature__.startswith("(text")


# ---- interpreter lock ------------------------------------------------------------------

def borrow_conflicts_during(trie, call, attempts=20):
    """Run `call` repeatedly while another thread tries to modify the trie;
    return the errors that thread saw (none when the lock was never released)."""
    errors, done = [], threading.Event()

    def other():
        while not done.is_set():
            try:
                trie.max_subword_len = None
            except RuntimeError as e:
                errors.append(str(e))
            time.sleep(0.0002)

    th = threading.Thread(target=other)
    th.start()
    try:
        for _ in range(attempts):
            call()
            if errors:
                break
    finally:
        done.set()
        th.join()
    return errors


@pytest.fixture()
def ab_trie():
    t = qc.FastPrefixTrie()
    for i, tok in enumerate(["a", "b", "ab", MS]):
        t.insert(tok, -1.0 - i, i)
    return t


def test_native_batches_release_the_lock_from_32_texts(ab_trie):
    long_text = "ab" * 20000  # one pre-token too long for the word cache
    for f in NATIVE_BATCHES:
        assert borrow_conflicts_during(ab_trie, lambda: f([long_text] * 31, ab_trie), attempts=3) == []
        assert "Already borrowed" in borrow_conflicts_during(ab_trie, lambda: f([long_text] * 32, ab_trie))


def test_plain_batch_releases_the_lock_even_for_one_text(ab_trie):
    long_text = "ab" * 300000
    assert "Already borrowed" in borrow_conflicts_during(
        ab_trie, lambda: qc.fast_encode_text_batch([long_text], ab_trie))
