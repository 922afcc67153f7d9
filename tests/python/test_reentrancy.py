"""Re-entering the module while it builds a result.

Allocating a Python object can run the cyclic collector, and with it
finalizers and gc callbacks, which may call this module again on the same
thread. Every call here runs with the collector set off at every allocation
(threshold 1) while finalizers of garbage cycles and a gc callback call the
module's functions on the same and on other objects. Each result, outer and
inner, must equal the result of the same call made without re-entry; the only
acceptable failure is the borrow conflict of a modifying call.
"""
import collections.abc
import contextlib
import gc
import json
import pathlib

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]
BORROW_ERRORS = {"Already borrowed", "Already mutably borrowed"}

TEXT = (
    "The quick brown fox jumps over the lazy dog. Der Bär läuft über die Straße. "
    "Съешь же ещё этих мягких французских булок. 我们一起去看日出吧。"
    "東京の天気は晴れです。 مرحبا بالعالم 🙂👍🏽 naïve café ﬁnal"
)
# Many ids (more than a thread keeps a buffer for between texts) in cached words.
BIG = ("zq" * 50 + " ") * 800
TEXTS = [TEXT[i:] + " " + str(i) for i in range(0, 40)]
FEW = TEXTS[:3]


@pytest.fixture(scope="module")
def vocab():
    with open(ROOT / "data" / "default_vocab.json", encoding="utf-8") as f:
        return [tuple(e) for e in json.load(f)]


def make_trie(vocab):
    trie = qc.FastPrefixTrie()
    for token, log_p, token_id in vocab:
        trie.insert(token, log_p, token_id)
    return trie


class LazyVocab(collections.abc.Sequence):
    """Makes each entry when asked: reading it allocates, so the collector runs."""

    def __init__(self, vocab):
        self.vocab = vocab

    def __len__(self):
        return len(self.vocab)

    def __getitem__(self, i):
        return tuple(list(self.vocab[i]))


class World:
    """The objects the calls use: a primary and another of each kind."""

    def __init__(self, vocab, tok, trie):
        self.vocab = vocab
        self.tok = tok
        self.trie = trie
        self.entry = next(e for e in vocab if e[0] == "▁the")
        self.norm = qc.fast_normalize(TEXT)
        self.covered = qc.fast_normalize("the quick brown fox jumps over the lazy dog")  # no byte tokens


def spans(result):
    return [(s.token, s.token_id, s.start, s.end) for s in result]


# name -> (call on a World, normalization of its result). Modifying calls
# change nothing: they set what is already there.
OPS = {
    "FastTokenizer.encode": (lambda w: w.tok.encode(TEXT), None),
    "FastTokenizer.encode_ids": (lambda w: w.tok.encode_ids(TEXT), None),
    "FastTokenizer.encode_ids big": (lambda w: w.tok.encode_ids(BIG), None),
    "FastTokenizer.encode_batch": (lambda w: w.tok.encode_batch(TEXTS), None),
    "FastTokenizer.encode_ids_batch": (lambda w: w.tok.encode_ids_batch(TEXTS), None),
    "FastTokenizer.encode_ids_batch few": (lambda w: w.tok.encode_ids_batch(FEW), None),
    "FastTokenizer.from_vocab": (lambda w: w.tok.from_vocab(LazyVocab(w.vocab)), None),
    "FastPrefixTrie.insert": (lambda w: w.trie.insert(*w.entry), None),
    "FastPrefixTrie.common_prefix_search": (lambda w: w.trie.common_prefix_search(w.norm), None),
    "FastPrefixTrie.contains": (lambda w: w.trie.contains("▁the"), None),
    "FastPrefixTrie.clear_seg_cache": (lambda w: w.trie.clear_seg_cache(), None),
    "FastPrefixTrie.seg_cache_len": (lambda w: w.trie.seg_cache_len(), type),
    "FastPrefixTrie.max_subword_len": (lambda w: w.trie.max_subword_len, None),
    "FastPrefixTrie.max_subword_len =": (lambda w: setattr(w.trie, "max_subword_len", None), None),
    "fast_viterbi_decode": (lambda w: qc.fast_viterbi_decode(w.norm, w.trie, True), spans),
    "fast_viterbi_decode pruned": (lambda w: qc.fast_viterbi_decode(w.norm, w.trie, True, 3), spans),
    "fast_diagnostic_viterbi": (lambda w: qc.fast_diagnostic_viterbi(w.norm, w.trie, True), lambda r: r[2:]),
    "fast_viterbi_decode_batch": (
        lambda w: qc.fast_viterbi_decode_batch(TEXTS, w.trie, True), lambda r: [spans(x) for x in r]),
    "fast_viterbi_decode_batch few": (
        lambda w: qc.fast_viterbi_decode_batch(FEW, w.trie, True, 2), lambda r: [spans(x) for x in r]),
    "fast_encode_tokens_batch": (lambda w: qc.fast_encode_tokens_batch(TEXTS, w.trie, True), None),
    "fast_encode_tokens_batch few": (lambda w: qc.fast_encode_tokens_batch(FEW, w.trie, True), None),
    "fast_encode_ids_batch": (lambda w: qc.fast_encode_ids_batch(TEXTS, w.trie, True), None),
    "fast_encode_ids_batch few": (lambda w: qc.fast_encode_ids_batch(FEW, w.trie, True), None),
    "fast_encode_text_batch": (lambda w: qc.fast_encode_text_batch(TEXTS, w.trie), None),
    "fast_encode_text_native": (lambda w: qc.fast_encode_text_native(TEXT, w.trie), None),
    "fast_encode_text_native_ids": (lambda w: qc.fast_encode_text_native_ids(TEXT, w.trie), None),
    "fast_encode_text_native_ids big": (lambda w: qc.fast_encode_text_native_ids(BIG, w.trie), None),
    "fast_encode_text_native_batch": (lambda w: qc.fast_encode_text_native_batch(TEXTS, w.trie), None),
    "fast_encode_text_native_batch few": (lambda w: qc.fast_encode_text_native_batch(FEW, w.trie), None),
    "fast_encode_text_native_ids_batch": (lambda w: qc.fast_encode_text_native_ids_batch(TEXTS, w.trie), None),
    "fast_encode_text_native_ids_batch few": (lambda w: qc.fast_encode_text_native_ids_batch(FEW, w.trie), None),
    "fast_forward_backward_expectations": (
        lambda w: qc.fast_forward_backward_expectations(w.covered, w.trie, 2.0), None),
    "fast_normalize": (lambda w: qc.fast_normalize(TEXT, lowercase=True), None),
    "fast_normalize_with_alignment": (lambda w: qc.fast_normalize_with_alignment(TEXT), None),
    "fast_mine_ngrams": (lambda w: qc.fast_mine_ngrams({TEXT: 3, "ab": 2}, 3, {"ab"}), None),
    "fast_pre_tokenize": (lambda w: qc.fast_pre_tokenize(TEXT), None),
    "fast_diagnostic_batch": (
        lambda w: qc.fast_diagnostic_batch(TEXTS, w.trie, True),
        lambda r: {k: r[k] for k in ("chunks", "tokens", "edges", "states")}),
}
# Calls whose results are made without a collection: small batches hold the
# collector off while they make their lists, and the rest make no container
# or take it from a free list.
NO_COLLECTION = {
    "fast_viterbi_decode_batch few", "fast_encode_tokens_batch few", "fast_encode_ids_batch few",
    "fast_encode_text_native_batch few", "fast_encode_text_native_ids_batch few", "fast_diagnostic_viterbi",
    "FastTokenizer.from_vocab", "FastPrefixTrie.insert", "FastPrefixTrie.contains",
    "FastPrefixTrie.clear_seg_cache", "FastPrefixTrie.seg_cache_len", "FastPrefixTrie.max_subword_len",
    "FastPrefixTrie.max_subword_len =", "fast_normalize"}


def outcome(name, world):
    """The normalized result of one call, or its exception's type and message."""
    call, norm = OPS[name]
    try:
        r = call(world)
    except Exception as e:  # compared like results
        return ("raised", type(e).__name__, str(e))
    return ("ok", norm(r) if norm else r)


@pytest.fixture(scope="module")
def worlds(vocab):
    """The primary world and another with objects of their own."""
    return [World(vocab, qc.FastTokenizer(vocab), make_trie(vocab)) for _ in range(2)]


@pytest.fixture(scope="module")
def expected(worlds):
    gc.collect()
    return {name: outcome(name, worlds[0]) for name in OPS}


class Reentry:
    """Runs moves from finalizers of garbage cycles and from a gc callback."""

    def __init__(self, moves, expected, budget):
        self.moves = moves  # (op name, world)
        self.expected = expected
        self.budget = budget
        self.ran = 0
        self.failures = []
        self.kept = []

    def run_one(self):
        if self.budget <= 0:
            return
        self.budget -= 1
        name, world = self.moves[self.ran % len(self.moves)]
        self.ran += 1
        got = outcome(name, world)
        if got != self.expected[name] and not (got[0] == "raised" and got[2] in BORROW_ERRORS):
            self.failures.append((name, got[:2] if got[0] == "ok" else got))
        # Empty the list and dict free lists again: the caller's next list or
        # dict is a new object, so the collector runs there.
        self.kept.append(([[] for _ in range(100)], [{} for _ in range(100)]))


class Cycle:
    """Garbage in a reference cycle whose finalizer re-enters; each leaves another."""

    def __init__(self, reentry):
        self.reentry = reentry
        self.me = self

    def __del__(self):
        self.reentry.run_one()
        if self.reentry.budget > 0:
            Cycle(self.reentry)


@contextlib.contextmanager
def reentering(moves, expected, budget):
    r = Reentry(moves, expected, budget)

    def callback(phase, info):
        if phase == "start":
            r.run_one()

    threshold = gc.get_threshold()
    gc.disable()
    for _ in range(3):
        Cycle(r)
    r.kept.append(([[] for _ in range(200)], [{} for _ in range(200)]))  # empties the free lists
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    gc.enable()
    try:
        yield r
    finally:
        r.budget = 0
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
        r.kept.clear()  # cycles left over run nothing once the budget is spent


def test_issue_reproduction(vocab):
    """A finalizer encoding a long text while encode_ids makes its list."""
    tok = qc.FastTokenizer(vocab)
    text = 'the quick brown fox jumps over the lazy dog ' * 20
    want = tok.encode_ids(text)

    class D:
        def __del__(self): tok.encode_ids('zq' * 50000)

    threshold = gc.get_threshold()
    try:
        gc.disable()
        for _ in range(50): d = D(); d.me = d; del d
        hold = [[] for _ in range(200)]   # empties the list free list
        gc.set_threshold(1); gc.enable()
        got = tok.encode_ids(text)        # got != want
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    del hold
    assert got == want
    gc.collect()


@pytest.mark.parametrize("outer", sorted(OPS))
def test_every_call_reentered_by_every_call(outer, worlds, expected):
    """Each call made while every call re-enters, on the same and on another object."""
    inner = [(name, w) for w in worlds for name in OPS]
    ran_during = 0
    for move in inner:
        with reentering([move], expected, budget=2) as r:
            got = outcome(outer, worlds[0])
            ran_during += r.ran
        assert got == expected[outer], f"{outer} while {move[0]} re-entered"
        assert r.failures == [], f"{move[0]} re-entering {outer}"
    if outer not in NO_COLLECTION:
        assert ran_during > 0, "no collection ran while the result was made"


class Hostile:
    """An argument whose conversion (index, float, iteration, item) re-enters."""

    def __init__(self, reentry, value):
        self.reentry = reentry
        self.value = value

    def __index__(self):
        self.reentry.run_one()
        return self.value

    def __float__(self):
        self.reentry.run_one()
        return float(self.value)


def reentering_texts(reentry, texts):
    for t in texts:
        reentry.run_one()
        yield t


class HostileVocab(LazyVocab):
    def __init__(self, reentry, vocab):
        super().__init__(vocab)
        self.reentry = reentry

    def __getitem__(self, i):
        if i % 1000 == 0:
            self.reentry.run_one()
        return super().__getitem__(i)


# Calls whose argument conversion runs Python code: (call on (reentry, world), expected op name).
CONVERSIONS = {
    "max_edges_per_node": (lambda r, w: spans(qc.fast_viterbi_decode(w.norm, w.trie, True, Hostile(r, 3))),
                           lambda w: spans(qc.fast_viterbi_decode(w.norm, w.trie, True, 3))),
    "batch iterator": (lambda r, w: w.tok.encode_ids_batch(reentering_texts(r, TEXTS)),
                       lambda w: w.tok.encode_ids_batch(TEXTS)),
    "native batch iterator": (
        lambda r, w: qc.fast_encode_text_native_ids_batch(reentering_texts(r, TEXTS), w.trie),
        lambda w: qc.fast_encode_text_native_ids_batch(TEXTS, w.trie)),
    "decode batch iterator": (
        lambda r, w: qc.fast_encode_ids_batch(reentering_texts(r, FEW), w.trie, True, Hostile(r, 2)),
        lambda w: qc.fast_encode_ids_batch(FEW, w.trie, True, 2)),
    "mine counts": (
        lambda r, w: qc.fast_mine_ngrams({TEXT: Hostile(r, 3), "ab": Hostile(r, 2)}, Hostile(r, 3), {"ab"}),
        lambda w: qc.fast_mine_ngrams({TEXT: 3, "ab": 2}, 3, {"ab"})),
    "forward-backward freq": (
        lambda r, w: qc.fast_forward_backward_expectations(w.covered, w.trie, Hostile(r, 2)),
        lambda w: qc.fast_forward_backward_expectations(w.covered, w.trie, 2.0)),
    "insert score and id": (
        lambda r, w: w.trie.insert(w.entry[0], Hostile(r, w.entry[1]), Hostile(r, w.entry[2])),
        lambda w: None),
    "max_subword_len setter": (
        lambda r, w: setattr(w.trie, "max_subword_len", Hostile(r, 10 ** 6)), lambda w: None),
    "from_vocab": (lambda r, w: w.tok.from_vocab(HostileVocab(r, w.vocab)), lambda w: None),
    "constructor": (lambda r, w: qc.FastTokenizer(HostileVocab(r, w.vocab)).encode_ids(TEXT),
                    lambda w: w.tok.encode_ids(TEXT)),
}


@pytest.mark.parametrize("case", sorted(CONVERSIONS))
def test_argument_conversions_reentered(case, worlds, expected):
    """Python code run while arguments are read re-enters every call."""
    call, want = CONVERSIONS[case]
    inner = [(name, w) for w in worlds for name in OPS]
    with reentering(inner, expected, budget=len(inner)) as r:
        try:
            got = ("ok", call(r, worlds[0]))
        except RuntimeError as e:
            got = ("raised", str(e))
    if case == "max_subword_len setter":
        worlds[0].trie.max_subword_len = None
    assert r.failures == []
    assert r.ran > 0
    # A modifying call may meet the borrow of a call that re-entered through it.
    if got[0] == "raised":
        assert got[1] in BORROW_ERRORS
    else:
        assert got == ("ok", want(worlds[0]))
    # The objects are as they were.
    assert outcome("FastTokenizer.encode_ids", worlds[0]) == expected["FastTokenizer.encode_ids"]
    assert outcome("fast_encode_ids_batch", worlds[0]) == expected["fast_encode_ids_batch"]
