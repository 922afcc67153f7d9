"""Pickling and copying FastTokenizer and FastPrefixTrie: round trips, the
same bytes for the same vocabulary, and the process pools and datasets.map
that depend on it (spawned children get their tokenizer through pickle)."""
import concurrent.futures
import copy
import json
import logging
import multiprocessing
import pathlib
import pickle
import random

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINES = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture(scope="module")
def vocab():
    return [tuple(e) for e in json.loads((ROOT / "data" / "default_vocab.json").read_text(encoding="utf-8"))]


def shuffled(items, seed):
    items = list(items)
    random.Random(seed).shuffle(items)
    return items


def encode_all(tok, texts):
    return [tok.encode_ids(t) for t in texts]


def encode_one(tok, text):  # a pool task: the tokenizer travels with it
    return tok.encode_ids(text)


# ---- FastTokenizer ---------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tokenizer_round_trip(vocab, protocol):
    tok = qc.FastTokenizer(vocab)
    expected = encode_all(tok, LINES)  # also warms the word cache, which does not travel
    back = pickle.loads(pickle.dumps(tok, protocol))
    assert type(back) is qc.FastTokenizer and back is not tok
    assert back.get_vocab() == tok.get_vocab()
    assert encode_all(back, LINES) == expected
    assert back.encode_batch(LINES) == tok.encode_batch(LINES)


def test_space_char_and_byte_fallback_travel():
    tok = qc.FastTokenizer([("a", -1.0, 1), ("_", -1.0, 2), ("<0x62>", -5.0, 3)], space_char="_",
                           byte_fallback=False)
    back = pickle.loads(pickle.dumps(tok))
    assert back.encode("a a") == tok.encode("a a") == ["a", "_", "a"]
    messages = []
    for t in (tok, back):  # no byte fallback: "b" cannot be segmented
        with pytest.raises(ValueError, match="lattice disconnected") as info:
            t.encode("b")
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    reserved = pickle.loads(pickle.dumps(qc.FastTokenizer(space_char="\ue000")))
    with pytest.raises(ValueError, match="space_char conflicts"):
        reserved.encode("a")


def test_same_vocabulary_same_bytes(vocab):
    used = qc.FastTokenizer(vocab)
    used.encode_batch(LINES)
    reference = {p: pickle.dumps(used, p) for p in PROTOCOLS}
    for seed in range(3):
        other = qc.FastTokenizer(shuffled(vocab, seed))
        assert {p: pickle.dumps(other, p) for p in PROTOCOLS} == reference
    assert pickle.dumps(qc.FastTokenizer(vocab[:-1])) != reference[pickle.DEFAULT_PROTOCOL]
    assert pickle.dumps(qc.FastTokenizer(vocab, byte_fallback=False)) != reference[pickle.DEFAULT_PROTOCOL]


def test_copies_are_independent(vocab):
    tok = qc.FastTokenizer(vocab)
    for dup in (copy.copy(tok), copy.deepcopy(tok), copy.deepcopy([tok, tok])[0]):
        assert dup is not tok and dup.get_vocab() == tok.get_vocab()
        dup.from_vocab([("x", -1.0, 0)])
        assert tok.vocab_size == len(vocab)
    pair = copy.deepcopy([tok, tok])
    assert pair[0] is pair[1]  # the memo keeps shared references shared


def test_rebuilder_checks_what_a_pickle_holds():
    for args, exc in [(("ab", "\u2581", True), TypeError), (([("", 0.0, 1)], "\u2581", True), ValueError),
                      (([("a", 0.0, -1)], "\u2581", True), OverflowError), (([], "ab", True), ValueError),
                      (([], "\u2581", 1), TypeError), (([],), TypeError)]:
        with pytest.raises(exc):
            qc._rebuild_fast_tokenizer(*args)


def test_spawned_pool_and_process_pool_executor(vocab):
    tok = qc.FastTokenizer(vocab)
    expected = encode_all(tok, LINES)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        assert pool.starmap(encode_one, [(tok, t) for t in LINES]) == expected
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        assert list(ex.map(encode_one, [tok] * len(LINES), LINES)) == expected


def test_datasets_map_hashes_the_tokenizer(vocab, caplog):
    datasets = pytest.importorskip("datasets")
    datasets.utils.logging.enable_propagation()
    datasets.disable_progress_bars()

    def run(tok, extra=None, num_proc=2):
        ds = datasets.Dataset.from_dict({"text": LINES})
        return ds.map(lambda b: {"ids": tok.encode_ids_batch(b["text"]), "x": [extra is None] * len(b["text"])},
                      batched=True, batch_size=4, num_proc=num_proc)

    with caplog.at_level(logging.WARNING):
        first = run(qc.FastTokenizer(vocab))
        second = run(qc.FastTokenizer(shuffled(vocab, 1)))
    assert first["ids"] == encode_all(qc.FastTokenizer(vocab), LINES)
    assert first._fingerprint == second._fingerprint  # a random hash would differ
    assert "couldn't be hashed properly" not in caplog.text
    # the control: something that cannot be pickled does get the warning here
    # (in this process: it could not be sent to the pool's processes at all)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        run(qc.FastTokenizer(vocab), extra=(i for i in range(3)), num_proc=None)
    assert "couldn't be hashed properly" in caplog.text


# ---- FastPrefixTrie -----------------------------------------------------------------------


TRIE_TOKENS = [("a", -1.0, 1), ("ab", -2.0, None), ("abc", -0.5, 3), ("é", 0.0, None), ("\u2581x", 2.5, 1),
               ("<0x7A>", -10.0, 2**32 - 1)]


def make_trie(tokens, limit=None, cls=qc.FastPrefixTrie):
    trie = cls(limit)
    for token, log_p, token_id in tokens:
        trie.insert(token, log_p, token_id)
    return trie


@pytest.mark.parametrize("limit", [None, 0, 2])
def test_trie_round_trip(limit):
    trie = make_trie(TRIE_TOKENS, limit)
    qc.fast_viterbi_decode("abcz", trie, True)
    assert trie.seg_cache_len() > 0
    for back in (pickle.loads(pickle.dumps(trie)), copy.deepcopy(trie), copy.copy(trie)):
        assert type(back) is qc.FastPrefixTrie and back.max_subword_len == limit
        assert back.seg_cache_len() == 0  # the cache stays behind
        for text in ["abcd", "é", "\u2581x", "<0x7A>", "zz"]:
            assert back.common_prefix_search(text) == trie.common_prefix_search(text)
        assert [s.token for s in qc.fast_viterbi_decode("abcz", back, True)] == \
               [s.token for s in qc.fast_viterbi_decode("abcz", trie, True)]


def test_trie_same_contents_same_bytes():
    reference = pickle.dumps(make_trie(TRIE_TOKENS, 4))
    for seed in range(3):
        assert pickle.dumps(make_trie(shuffled(TRIE_TOKENS, seed), 4)) == reference
    # re-inserting changes what the trie holds, and so the bytes, only through its contents
    again = make_trie(TRIE_TOKENS + [("a", 7.0, None), ("a", -1.0, 1)], 4)
    assert pickle.dumps(again) == reference
    assert pickle.dumps(make_trie(TRIE_TOKENS, 5)) != reference


class NamedTrie(qc.FastPrefixTrie):
    def __new__(cls, name, max_subword_len=None):  # a constructor unlike the base's
        return super().__new__(cls, max_subword_len)

    def __init__(self, name, max_subword_len=None):
        self.name = name


def test_trie_subclass_keeps_its_class_and_attributes():
    trie = NamedTrie("vocab")
    trie.insert("ab", -1.0, 7)
    trie.max_subword_len = 3
    back = pickle.loads(pickle.dumps(trie))
    assert type(back) is NamedTrie and back.name == "vocab" and back.max_subword_len == 3
    assert back.common_prefix_search("abc") == [("ab", 7, -1.0, 2)]
    assert copy.deepcopy(trie).name == "vocab"


def test_trie_rebuilder_checks_what_a_pickle_holds():
    for args, exc in [((None, [("", 0.0, None)]), ValueError), ((None, [("a", float("nan"), None)]), ValueError),
                      ((None, [("a", 0.0)]), TypeError), ((None, ("a", 0.0, None)), TypeError),
                      ((-1, []), OverflowError), ((None, [], int), TypeError), ((None, [(1, 0.0, None)]), TypeError)]:
        with pytest.raises(exc):
            qc._rebuild_fast_prefix_trie(*args)


def test_trie_rebuilder_survives_entries_that_change_the_list():
    entries = []

    class Shrinking:
        def __float__(self):
            entries.clear()
            return -1.0

    entries.extend([("a", Shrinking(), None), ("b", 0.0, None)])
    trie = qc._rebuild_fast_prefix_trie(None, entries)
    assert trie.contains("a") and not trie.contains("b")
