"""Lattice decoding from Python: decode functions, the word cache, ViterbiSpan,
diagnostics, and a differential check against a reference decoder written here."""
import inspect
import itertools
import random
import struct
import threading
import time

import pytest

import quillstem_core as qc

DISCONNECTED = "lattice disconnected at character index {}; enable byte fallback or provide complete vocabulary coverage"
ZERO_BOUND = "max_edges_per_node must be greater than zero"
BATCH_FUNCS = [qc.fast_viterbi_decode_batch, qc.fast_encode_tokens_batch, qc.fast_encode_ids_batch]


def make_trie(tokens, max_subword_len=None):
    t = qc.FastPrefixTrie(max_subword_len)
    for tok, lp, tid in tokens:
        t.insert(tok, lp, tid)
    return t


def triples(spans):
    return [(s.token, s.start, s.end) for s in spans]


def records(spans):
    return [(s.token, s.token_id, s.start, s.end) for s in spans]


ABC = [("a", -1.0, 1), ("b", -1.0, 2), ("ab", -2.0, 3)]


# ---- single-text decode --------------------------------------------------------------

@pytest.mark.parametrize(
    "tokens, text, bf, k, want",
    [
        (ABC, "ab", False, None, [("ab", 0, 2)]),
        (ABC, "ab", False, 1, [("a", 0, 1), ("b", 1, 2)]),
        ([("ab", -5.0, 1), ("b", -1.0, 2)], "ab", True, None, [("ab", 0, 2)]),
        ([], "é", True, None, [("<0xC3>", 0, 1), ("<0xA9>", 0, 1)]),
        ([("a", -1.0, 1)], "a\U0001F600", True, None,
         [("a", 0, 1), ("<0xF0>", 1, 2), ("<0x9F>", 1, 2), ("<0x98>", 1, 2), ("<0x80>", 1, 2)]),
        ([("a", -1.0, 1), ("é", -1.0, 2)], "aé", False, None, [("a", 0, 1), ("é", 1, 2)]),
        ([("xab", -1.0, 1)], "xa", True, None, [("<0x78>", 0, 1), ("<0x61>", 1, 2)]),
        ([("a", -1.0, 1)], "a a", True, None, [("a", 0, 1), ("<0x20>", 1, 2), ("a", 2, 3)]),
        ([("a", -1.0, 1), (" ", -1.0, 9)], "a a", False, None, [("a", 0, 1), (" ", 1, 2), ("a", 2, 3)]),
        ([], "", False, None, []),
        ([], "", True, 3, []),
    ],
)
def test_decode_cases(tokens, text, bf, k, want):
    t = make_trie(tokens)
    assert triples(qc.fast_viterbi_decode(text, t, bf, k)) == want
    assert [triples(s) for s in qc.fast_viterbi_decode_batch([text], t, bf, k)] == [want]
    assert qc.fast_encode_tokens_batch([text], t, bf, k) == [[w[0] for w in want]]


@pytest.mark.parametrize(
    "tokens, text, bf, k, n",
    [
        ([("ab", -5.0, 1), ("b", -1.0, 2)], "ab", True, 1, 2),  # pruning cuts node 1 off
        ([("a", -1.0, 1), ("b", -1.0, 2)], "ab!", False, None, 3),  # index is the text length
        ([("a", -1.0, 1)], "a a", False, None, 3),  # a space needs a token too
    ],
)
def test_disconnected(tokens, text, bf, k, n):
    t = make_trie(tokens)
    for call in (lambda: qc.fast_viterbi_decode(text, t, bf, k),
                 *(lambda f=f: f([text], t, bf, k) for f in BATCH_FUNCS)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == DISCONNECTED.format(n)
    assert t.seg_cache_len() == 0


def test_byte_token_ids_and_max_subword_len_zero():
    t = make_trie([("<0xC3>", -3.0, 200), ("a", -1.0, 1)])
    assert records(qc.fast_viterbi_decode("é", t, True)) == [("<0xC3>", 200, 0, 1), ("<0xA9>", None, 0, 1)]
    t.max_subword_len = 0
    assert triples(qc.fast_viterbi_decode("aa", t, True, 2)) == [("<0x61>", 0, 1), ("<0x61>", 1, 2)]
    with pytest.raises(ValueError, match="index 2;"):
        qc.fast_viterbi_decode("aa", t, False, 2)


def test_none_and_absent_bound_agree_and_large_bound_skips_cache():
    t = make_trie(ABC)
    a = records(qc.fast_viterbi_decode("abab", t, False))
    assert t.seg_cache_len() == 1
    assert records(qc.fast_viterbi_decode("abab", t, False, None)) == a
    assert records(qc.fast_viterbi_decode("abab", t, False, max_edges_per_node=None)) == a
    t.clear_seg_cache()
    assert records(qc.fast_viterbi_decode("abab", t, False, 1000)) == a
    assert qc.fast_encode_ids_batch(["abab", "ba"], t, False, 1000) == [[3, 3], [2, 1]]
    assert t.seg_cache_len() == 0


def test_zero_bound_is_checked_before_texts():
    t = make_trie(ABC)
    with pytest.raises(ValueError, match=f"^{ZERO_BOUND}$"):
        qc.fast_viterbi_decode("ab", t, False, 0)
    for f in BATCH_FUNCS:
        for texts in ("a single string", 42, ["ab"]):
            with pytest.raises(ValueError, match=f"^{ZERO_BOUND}$"):
                f(texts, t, False, 0)
        # Without the zero bound the same single string is refused by the batch rules.
        with pytest.raises(ValueError, match="not a single string"):
            f("a single string", t, False)


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda t: qc.fast_viterbi_decode("ab", t, 1), TypeError, "byte_fallback"),
        (lambda t: qc.fast_viterbi_decode(b"ab", t, False), TypeError, "text"),
        (lambda t: qc.fast_viterbi_decode("ab", object(), False), TypeError, "trie"),
        (lambda t: qc.fast_viterbi_decode("ab", t, False, -1), OverflowError, "max_edges_per_node"),
        (lambda t: qc.fast_viterbi_decode("ab", t, False, 1.0), TypeError, "max_edges_per_node"),
        (lambda t: qc.fast_encode_ids_batch(["ab"], "trie", False), TypeError, "trie"),
        (lambda t: qc.fast_diagnostic_viterbi("ab", t, None), TypeError, "byte_fallback"),
    ],
)
def test_argument_conversion_errors(call, exc, note):
    with pytest.raises(exc) as e:
        call(make_trie(ABC))
    assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


def test_argument_intake():
    t = make_trie(ABC)
    assert records(qc.fast_viterbi_decode(text="ab", trie=t, byte_fallback=False)) == [("ab", 3, 0, 2)]
    with pytest.raises(TypeError, match="byte_fallback"):
        qc.fast_viterbi_decode("ab", t)
    with pytest.raises(TypeError):
        qc.fast_encode_tokens_batch(["ab"], t, False, None, 5)
    with pytest.raises(TypeError):
        qc.fast_diagnostic_viterbi("ab", t, False, max_edges_per_node=1)


def test_doc_strings_and_signatures():
    assert qc.fast_viterbi_decode.__doc__ == "Computes the most probable segmentation using Python character offsets."
    assert qc.fast_diagnostic_viterbi.__doc__ in ("", None)  # an empty description reads as None
    assert str(inspect.signature(qc.fast_diagnostic_viterbi)) == "(text, trie, byte_fallback)"
    for f in [qc.fast_viterbi_decode, *BATCH_FUNCS]:
        params = list(inspect.signature(f).parameters.values())
        assert [p.name for p in params][1:] == ["trie", "byte_fallback", "max_edges_per_node"]
        assert params[-1].default is None
        assert f.__doc__
        assert f.__module__ == "quillstem_core"


# ---- batches ---------------------------------------------------------------------------

def mixed_texts(n):
    words = ["ab", "ba", "aab", "é", "aéb", "", "b" * 50, "a😀b"]
    return [words[i % len(words)] + "ab" * (i % 3) for i in range(n)]


@pytest.mark.parametrize("n", [0, 1, 31, 32, 200])
@pytest.mark.parametrize("k", [None, 2])
def test_batches_equal_single_decodes(n, k):
    t = make_trie(ABC + [("<0xC3>", -4.0, 10), ("<0xA9>", -4.0, 11)] + [(byte, -9.0, 20 + i) for i, byte in
                                                                      enumerate(["<0xF0>", "<0x9F>", "<0x98>",
                                                                                 "<0x80>"])])
    texts = mixed_texts(n)
    singles = [records(qc.fast_viterbi_decode(x, t, True, k)) for x in texts]
    assert [records(s) for s in qc.fast_viterbi_decode_batch(texts, t, True, k)] == singles
    assert qc.fast_encode_tokens_batch(texts, t, True, k) == [[r[0] for r in s] for s in singles]
    assert qc.fast_encode_ids_batch(texts, t, True, k) == [[r[1] for r in s] for s in singles]
    # Tuples and generators are batches too.
    assert qc.fast_encode_tokens_batch(tuple(texts), t, True, k) == qc.fast_encode_tokens_batch(
        (x for x in texts), t, True, k)


@pytest.mark.parametrize("n", [2, 40])
def test_ids_fail_on_first_byte_token_without_id(n):
    t = make_trie([("a", -1.0, 1)])
    texts = ["a"] * (n - 1) + ["aé"]
    with pytest.raises(ValueError) as e:
        qc.fast_encode_ids_batch(texts, t, True)
    assert str(e.value) == 'decoded token "<0xC3>" has no integer ID'
    assert qc.fast_encode_tokens_batch(texts, t, True)[-1] == ["a", "<0xC3>", "<0xA9>"]
    # A vocabulary token without id is quoted the same way.
    t.insert('q"\n', -1.0, None)
    with pytest.raises(ValueError, match=r'^decoded token "q\\"\\n" has no integer ID$'):
        qc.fast_encode_ids_batch(['q"\n'], t, False)


def test_sequential_batch_reports_first_failure():
    t = make_trie(ABC)
    texts = ["ab"] * 10
    texts[3] = "abz"  # fails at index 3
    texts[7] = "abababz"  # fails at index 7
    for f in BATCH_FUNCS:
        with pytest.raises(ValueError) as e:
            f(texts, t, False)
        assert str(e.value) == DISCONNECTED.format(3)


def test_parallel_batch_reports_one_of_the_failures():
    t = make_trie(ABC)
    texts = ["ab"] * 100
    failing = {5: "abz", 50: "ababz", 90: "abababz"}
    for i, x in failing.items():
        texts[i] = x
    allowed = {DISCONNECTED.format(len(x)) for x in failing.values()}
    for f in BATCH_FUNCS:
        with pytest.raises(ValueError) as e:
            f(texts, t, False, 3)
        assert str(e.value) in allowed


def test_only_large_batches_release_the_interpreter_lock():
    t = make_trie(ABC)
    long_text = "ab" * 20000

    def attempts_during(batch):
        errors, done = [], threading.Event()

        def other():
            while not done.is_set():
                try:
                    t.max_subword_len = None
                except RuntimeError as e:
                    errors.append(str(e))
                time.sleep(0.0005)

        th = threading.Thread(target=other)
        th.start()
        try:
            for f in BATCH_FUNCS:
                f(batch, t, False, 2)
        finally:
            done.set()
            th.join()
        return errors

    # Below 32 texts the lock is never given up, so the setter never meets the borrow.
    assert attempts_during([long_text] * 31) == []
    assert "Already borrowed" in attempts_during([long_text] * 32)


# ---- the word cache --------------------------------------------------------------------

def test_cache_shares_words_per_flag():
    t = make_trie(ABC)
    first = records(qc.fast_viterbi_decode("abab", t, False))
    assert records(qc.fast_viterbi_decode("abab", t, False)) == first
    assert t.seg_cache_len() == 1
    qc.fast_viterbi_decode("abab", t, True)
    assert t.seg_cache_len() == 2
    qc.fast_viterbi_decode("", t, True)
    assert qc.fast_encode_tokens_batch([""], t, True) == [[]]
    assert t.seg_cache_len() == 2
    with pytest.raises(ValueError):
        qc.fast_viterbi_decode("abz", t, False)
    assert t.seg_cache_len() == 2


@pytest.mark.parametrize(
    "word, cached",
    [("a" * 1024, True), ("a" * 1025, False), ("€" * 400, False), ("€" * 341 + "a", True)],
)
def test_cache_limit_counts_utf8_bytes(word, cached):
    t = make_trie([("a", -1.0, 1), ("€", -1.0, 2)])
    spans = qc.fast_viterbi_decode(word, t, False)
    assert len(spans) == len(word)
    assert spans[-1].end == len(word)
    assert t.seg_cache_len() == (1 if cached else 0)


def test_stale_until_cleared():
    t = make_trie(ABC[:2])
    assert qc.fast_encode_tokens_batch(["ab"], t, False) == [["a", "b"]]
    t.insert("ab", -0.5, 3)
    assert qc.fast_encode_tokens_batch(["ab"], t, False) == [["a", "b"]]
    t.clear_seg_cache()
    assert qc.fast_encode_tokens_batch(["ab"], t, False) == [["ab"]]


def test_cache_is_emptied_whole_at_its_bound():
    letters = "abcdefghij"
    t = make_trie([(c, -1.0, i) for i, c in enumerate(letters)])
    words = ["".join(p) for p in itertools.islice(itertools.product(letters, repeat=5), 100_000)]
    assert len(set(words)) == 100_000
    ids = qc.fast_encode_ids_batch(words, t, False)
    assert ids[-1] == [letters.index(c) for c in words[-1]]
    assert t.seg_cache_len() == 100_000
    qc.fast_viterbi_decode(words[12345], t, False)  # a hit clears nothing
    assert t.seg_cache_len() == 100_000
    qc.fast_viterbi_decode("jjjjjj", t, False)
    assert t.seg_cache_len() == 1


def test_fused_encoders_share_the_cache_and_see_every_clear():
    # The fused encoders read the cache through per-thread tables; what they
    # store, and when a stale or cleared entry shows, must match the decode
    # functions. Batches of 32 texts run on the worker threads.
    t = make_trie(ABC[:2] + [("c", -1.0, 4), ("\u2581", -1.0, 5)])
    texts = ["ab ba abc"] * 40  # words 'ab', '\u2581ba', '\u2581abc'

    def native():
        return qc.fast_encode_text_native_batch(texts, t, False)[-1]

    assert native() == ["a", "b", "\u2581", "b", "a", "\u2581", "a", "b", "c"]
    assert t.seg_cache_len() == 3
    assert qc.fast_encode_tokens_batch(["ab"], t, False) == [["a", "b"]]
    assert t.seg_cache_len() == 3  # served from the entry the fused encoder stored
    qc.fast_encode_text_native("ab", t, True)
    assert t.seg_cache_len() == 4  # the flag is part of the key
    t.insert("ab", -0.5, 3)
    assert native()[:2] == ["a", "b"]  # stale until cleared
    assert qc.fast_encode_text_native("ab", t, False) == ["a", "b"]
    t.clear_seg_cache()
    assert t.seg_cache_len() == 0
    assert native() == ["ab", "\u2581", "b", "a", "\u2581", "ab", "c"]
    assert qc.fast_encode_text_native("abc", t, False) == ["ab", "c"]
    assert t.seg_cache_len() == 4


# ---- ViterbiSpan -----------------------------------------------------------------------

def test_viterbi_span_is_read_only_and_not_constructible():
    t = make_trie([("ab", -1.0, 2**32 - 1)])
    span = qc.fast_viterbi_decode("ab", t, False)[0]
    assert (span.token, span.token_id, span.start, span.end) == ("ab", 2**32 - 1, 0, 2)
    for name, value in [("token", "x"), ("token_id", 1), ("start", 5), ("end", 9), ("other", 1)]:
        with pytest.raises(AttributeError):
            setattr(span, name, value)
    with pytest.raises(AttributeError):
        del span.token
    with pytest.raises(TypeError):
        qc.ViterbiSpan()
    with pytest.raises(TypeError):
        type(span)("ab", 1, 0, 2)
    assert type(span) is qc.ViterbiSpan
    assert qc.ViterbiSpan.__doc__ == ""
    assert qc.ViterbiSpan.__module__ == "builtins"
    # Fresh objects on every read; identity equality and the default repr.
    assert span.token is not span.token and span.token_id is not span.token_id
    again = qc.fast_viterbi_decode("ab", t, False)[0]
    assert span == span and span != again
    assert repr(span).startswith("<builtins.ViterbiSpan object at 0x")


def test_spans_outlive_trie_and_cache():
    t = make_trie(ABC)
    spans = qc.fast_viterbi_decode("abab", t, False)
    t.clear_seg_cache()
    del t
    assert triples(spans) == [("ab", 0, 2), ("ab", 2, 4)]


# ---- diagnostics -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, bf, edges",
    [("", True, 0), ("ab", False, 3), ("zz", False, 0), ("zz", True, 2), ("a\U0001F600", True, 2),
     ("éa", True, 2), ("ab!", False, 3)],
)
def test_diagnostic_viterbi(text, bf, edges):
    t = make_trie(ABC)
    search, forward, n_edges, n_nodes = qc.fast_diagnostic_viterbi(text, t, bf)
    assert type(search) is float and type(forward) is float
    assert search >= 0.0 and forward >= 0.0
    assert (n_edges, n_nodes) == (edges, len(text) + 1)
    if not text:
        assert search == 0.0
    assert t.seg_cache_len() == 0


# ---- differential check against a reference decoder ------------------------------------

def total_order_key(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def reference_lattice(text, vocab, byte_fallback, max_len):
    """Edge lists by end position: (start, log_p, [(token, id), ...])."""
    n = len(text)
    lists = [[] for _ in range(n + 1)]
    for p in range(n):
        matches = [text[p:p + L] for L in range(1, n - p + 1)
                   if (max_len is None or L <= max_len) and text[p:p + L] in vocab]
        if byte_fallback and not matches:
            pieces, lp = [], 0.0
            for b in text[p].encode("utf-8"):
                tok = f"<0x{b:02X}>"
                blp, bid = vocab.get(tok, (-10.0, None))
                pieces.append((tok, bid))
                lp += blp
            lists[p + 1].append((p, lp, pieces))
        for tok in matches:
            lists[p + len(tok)].append((p, vocab[tok][0], [(tok, vocab[tok][1])]))
    return lists


def reference_decode(text, vocab, byte_fallback, k, max_len):
    n = len(text)
    if n == 0:
        return [], 0.0
    lists = reference_lattice(text, vocab, byte_fallback, max_len)
    if k is not None:
        lists = [sorted(l, key=lambda e: total_order_key(e[1]), reverse=True)[:k] if len(l) > k else l
                 for l in lists]
    score = [float("-inf")] * (n + 1)
    best = [None] * (n + 1)
    score[0] = 0.0
    for e in range(1, n + 1):
        for edge in lists[e]:
            s = score[edge[0]]
            if s == float("-inf"):
                continue
            if s + edge[1] > score[e]:
                score[e], best[e] = s + edge[1], edge
    if best[n] is None:
        raise ValueError(DISCONNECTED.format(n))
    out, pos = [], n
    while pos > 0:
        start, _, pieces = best[pos]
        out[:0] = [(tok, tid, start, pos) for tok, tid in pieces]
        pos = start
    return out, score[n]


def brute_force_best(text, vocab, byte_fallback, max_len):
    lists = reference_lattice(text, vocab, byte_fallback, max_len)
    by_start = {}
    for e, l in enumerate(lists):
        for start, lp, _ in l:
            by_start.setdefault(start, []).append((e, lp))
    best = float("-inf")
    stack = [(0, 0.0)]
    while stack:
        pos, total = stack.pop()
        if pos == len(text):
            best = max(best, total)
            continue
        for end, lp in by_start.get(pos, []):
            stack.append((end, total + lp))
    return best


ALPHABET = ["a", "b", "c", " ", "é", "€", "😀"]
SCORES = [0.0, -0.0, -0.5, -1.0, -1.0, -1.5, -2.0, -3.25, -10.0]


def random_case(rng):
    vocab = {}
    for _ in range(rng.randint(0, 9)):
        tok = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 3)))
        vocab[tok] = (rng.choice(SCORES), rng.choice([None, rng.randint(0, 99)]))
    if rng.random() < 0.3:
        for b in rng.sample(range(256), 40) + [0xC3, 0xA9, 0x61]:
            vocab[f"<0x{b:02X}>"] = (rng.choice(SCORES), rng.choice([None, 300 + b]))
    text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 7)))
    max_len = rng.choice([None, None, 0, 1, 2])
    k = rng.choice([None, None, 1, 2, 3])
    bf = rng.random() < 0.6
    return vocab, text, bf, k, max_len


def path_total(text, spans, vocab):
    """Total score of a decoded path, from its spans: one edge per (start, end)."""
    total = 0.0
    for (start, end), group in itertools.groupby(spans, key=lambda s: (s[2], s[3])):
        group = list(group)
        if len(group) == 1 and group[0][0] == text[start:end]:
            total += vocab[group[0][0]][0]
        else:
            lp = 0.0
            for tok, *_ in group:
                lp += vocab.get(tok, (-10.0, None))[0]
            total += lp
    return total


def test_differential_against_reference_decoder():
    rng = random.Random(20240607)
    decoded = 0
    for _ in range(1500):
        vocab, text, bf, k, max_len = random_case(rng)
        t = make_trie([(tok, lp, tid) for tok, (lp, tid) in vocab.items()], max_len)
        try:
            want, total = reference_decode(text, vocab, bf, k, max_len)
        except ValueError as e:
            with pytest.raises(ValueError) as got:
                qc.fast_viterbi_decode(text, t, bf, k)
            assert str(got.value) == str(e)
            continue
        decoded += 1
        got = records(qc.fast_viterbi_decode(text, t, bf, k))
        assert got == want, (vocab, text, bf, k, max_len)
        assert qc.fast_encode_tokens_batch([text], t, bf, k) == [[w[0] for w in want]]
        if k is None:
            # The chosen path's total is the best total over all segmentations.
            assert path_total(text, got, vocab) == total == brute_force_best(text, vocab, bf, max_len)
    assert decoded > 500
