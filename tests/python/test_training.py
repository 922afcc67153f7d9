"""Training statistics: forward-backward expectations and n-gram mining."""

import math
import random
import unicodedata
from pathlib import Path

import pytest
import regex

import quillstem_core as qc

FB = qc.fast_forward_backward_expectations
MINE = qc.fast_mine_ngrams

DATA = Path(__file__).resolve().parent.parent / "data"


def make_trie(tokens, max_subword_len=None):
    trie = qc.FastPrefixTrie(max_subword_len)
    for i, (tok, log_p) in enumerate(tokens.items()):
        trie.insert(tok, log_p, i)
    return trie


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


# ---- forward-backward ---------------------------------------------------------------------

FREQ_MESSAGE = "freq must be finite and non-negative"
DISCONNECTED = "lattice is disconnected; forward-backward requires complete trie coverage"


@pytest.mark.parametrize("freq", [-1.0, -1e-300, math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("text", ["", "ab", "ab!"])
def test_fb_bad_freq_is_checked_before_anything_else(freq, text):
    # Also before the empty-text shortcut and before the coverage test.
    with pytest.raises(ValueError, match="^" + FREQ_MESSAGE + "$"):
        FB(text, make_trie({"a": -1.0, "b": -1.0}), freq)


@pytest.mark.parametrize("text, tokens, freq", [
    ("", {}, 1.0),            # empty text, empty trie
    ("", {"a": -1.0}, 3),
    ("abc", {}, 0.0),         # zero freq: coverage is not tested
    ("ab!", {"a": -1.0}, 0),
    ("ab", {"a": -1.0, "b": -1.0}, -0.0),  # negative zero counts as zero
])
def test_fb_early_returns(text, tokens, freq):
    counts, log_l = FB(text, make_trie(tokens), freq)
    assert counts == {} and type(counts) is dict
    assert log_l == 0.0 and type(log_l) is float


def test_fb_two_segmentations():
    counts, log_l = FB("ab", make_trie({"a": -1.0, "b": -1.0, "ab": -2.0}), 2)
    assert set(counts) == {"a", "b", "ab"}
    for v in counts.values():
        assert v == pytest.approx(1.0, rel=1e-12)
    assert log_l == pytest.approx(2 * (-2 + math.log(2)), rel=1e-12)


@pytest.mark.parametrize("text", ["ab!", "!ab", "a!b", "é", "aé"])
def test_fb_disconnected(text):
    with pytest.raises(ValueError, match="^" + DISCONNECTED + "$"):
        FB(text, make_trie({"a": -1.0, "b": -1.0}), 1.0)


@pytest.mark.parametrize("text, tokens, expected", [
    # 'ab' and 'b' match, but only 'a' + 'bc' reaches the end.
    ("abc", {"ab": -1.0, "a": -1.0, "b": -1.0, "bc": -1.0}, {"a": 1.0, "bc": 1.0}),
    ("xébc", {"x": -1.0, "xé": -1.0, "é": -1.0, "éb": -0.5, "bc": -1.0, "b": -2.0},
     None),  # checked against enumeration below
    # One segmentation; the same token at two positions accumulates.
    ("abab", {"a": -1.0, "b": -1.5, "abc": -0.1}, {"a": 2.0, "b": 2.0}),
])
def test_fb_only_tokens_on_complete_paths(text, tokens, expected):
    counts, log_l = FB(text, make_trie(tokens), 1.5)
    ref_counts, ref_log_z = brute_force(text, tokens)
    if expected is not None:
        assert set(counts) == set(expected)
        for tok, c in expected.items():
            assert counts[tok] == pytest.approx(1.5 * c, rel=1e-12)
    assert set(counts) == set(ref_counts)
    assert log_l == pytest.approx(1.5 * ref_log_z, rel=1e-12)


def test_fb_underflowing_posterior_keeps_its_entry():
    counts, _ = FB("ab", make_trie({"a": -1.0, "b": -1.0, "ab": -1000.0}), 1.0)
    assert counts["ab"] == 0.0
    assert counts["a"] == pytest.approx(1.0)


def test_fb_respects_max_subword_len():
    tokens = {"a": -1.0, "b": -1.0, "ab": -0.1}
    counts, log_l = FB("ab", make_trie(tokens, max_subword_len=1), 1.0)
    assert counts == pytest.approx({"a": 1.0, "b": 1.0})
    assert log_l == pytest.approx(-2.0)


def test_fb_freq_converts_by_float_protocol():
    trie = make_trie({"a": -1.0})

    class Half:
        def __float__(self):
            return 0.5

    assert FB("aa", trie, Half()) == FB("aa", trie, 0.5)
    assert FB("aa", trie, True) == FB("aa", trie, 1.0)


@pytest.mark.parametrize("args, exc, note", [
    ((b"ab", None, 1.0), TypeError, "text"),         # text converted first
    (("ab", "trie", math.nan), TypeError, "trie"),   # trie before the freq check
    (("ab", None, "1.0"), TypeError, "freq"),
    (("ab", None, None), TypeError, "freq"),
    (("\ud800", None, 1.0), UnicodeEncodeError, "text"),
])
def test_fb_argument_errors(args, exc, note):
    trie = make_trie({"a": -1.0, "b": -1.0})
    args = tuple(trie if a is None and i == 1 else a for i, a in enumerate(args))
    with pytest.raises(exc) as ei:
        FB(*args)
    assert f"while processing '{note}'" in notes(ei)


def test_fb_keywords_and_missing_arguments():
    trie = make_trie({"a": -1.0})
    assert FB(freq=2.0, trie=trie, text="aa") == FB("aa", trie, 2.0)
    with pytest.raises(TypeError, match="freq"):
        FB("aa", trie)
    with pytest.raises(TypeError):
        FB("aa", trie, 1.0, 2.0)


def test_fb_reads_the_trie_only():
    # A plain call holds only a shared borrow: two calls in a row on one trie
    # give identical results and leave the trie usable for insertion.
    trie = make_trie({"a": -1.0, "b": -1.0, "ab": -1.5})
    assert FB("abab", trie, 1.0) == FB("abab", trie, 1.0)
    trie.insert("ba", -0.5, 99)
    assert "ba" in FB("abab", trie, 1.0)[0]


def brute_force(text, tokens, max_len=None):
    """All segmentations of `text` into `tokens`: (expected counts, log Z).

    Probabilities are summed as plain floats, so log_p values stay moderate.
    """
    n = len(text)
    paths = []

    def walk(pos, used):
        if pos == n:
            paths.append(list(used))
            return
        for end in range(pos + 1, n + 1):
            piece = text[pos:end]
            if max_len is not None and end - pos > max_len:
                break
            if piece in tokens:
                used.append(piece)
                walk(end, used)
                used.pop()

    walk(0, [])
    if not paths:
        return None, -math.inf
    probs = [math.exp(sum(tokens[t] for t in p)) for p in paths]
    z = math.fsum(probs)
    counts = {}
    for p, pr in zip(paths, probs):
        for t in p:
            counts[t] = counts.get(t, 0.0) + pr / z
    return counts, math.log(z)


@pytest.mark.parametrize("seed", range(40))
def test_fb_matches_enumeration_of_all_segmentations(seed):
    rng = random.Random(seed)
    alphabet = rng.choice(["ab", "abc", "aé字", "a▁b"])
    tokens = {c: rng.uniform(-6.0, -0.5) for c in alphabet}  # full coverage
    for _ in range(rng.randint(0, 12)):
        length = rng.randint(2, 4)
        tokens["".join(rng.choice(alphabet) for _ in range(length))] = rng.uniform(-8.0, -0.5)
    if rng.random() < 0.3:
        del tokens[alphabet[0]]  # some texts become disconnected
    max_len = rng.choice([None, None, 2, 3])
    trie = make_trie(tokens, max_subword_len=max_len)
    freq = rng.choice([1.0, 2.5, 7, 0.125])
    for _ in range(5):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 11)))
        ref_counts, ref_log_z = brute_force(text, tokens, max_len)
        if ref_counts is None:
            with pytest.raises(ValueError, match=DISCONNECTED):
                FB(text, trie, freq)
            continue
        counts, log_l = FB(text, trie, freq)
        assert set(counts) == set(ref_counts), text
        for tok, c in ref_counts.items():
            assert math.isclose(counts[tok], freq * c, rel_tol=1e-9), (text, tok)
        assert math.isclose(log_l, freq * ref_log_z, rel_tol=1e-9, abs_tol=1e-12), text
        # The counts add up to freq times the expected number of tokens.
        assert math.isclose(sum(counts.values()) / freq, sum(ref_counts.values()), rel_tol=1e-9)


def test_fb_long_text_stays_in_log_space():
    # 5,000 characters at log_p -3 each: Z itself underflows a double.
    counts, log_l = FB("a" * 5000, make_trie({"a": -3.0}), 1.0)
    assert counts == {"a": pytest.approx(5000.0)}
    assert log_l == pytest.approx(-15000.0)


# ---- n-gram mining ------------------------------------------------------------------------

@pytest.mark.parametrize("chunks, max_len, special, expected", [
    ({"abc": 2}, 2, None, {"a": 2, "b": 2, "c": 2, "ab": 2, "bc": 2}),
    ({"ab": 1, "b": 3}, 2, None, {"a": 1, "b": 4, "ab": 1}),
    ({"abc": 2}, 0, None, {}),
    ({}, 5, None, {}),
    ({"x": 0}, 3, None, {"x": 0}),
    ({"": 5}, 3, None, {}),
    ({"\u2581ab": 1}, 3, None,
     {"\u2581": 1, "\u2581a": 1, "\u2581ab": 1, "a": 1, "ab": 1, "b": 1}),
    # combining marks stay with their base; no candidate starts with one
    ({"e\u0301": 4}, 5, None, {"e\u0301": 4}),
    ({"\u0301a": 4}, 5, None, {"a": 4}),
    ({"e\u0301e": 1}, 5, None, {"e\u0301": 1, "e\u0301e": 1, "e": 1}),
    # control-token forms are skipped, lone halves are mined
    ({"<|>": 1, "<||>": 1, "<|x|>": 1, "<|": 2, "|>": 3}, 2, None,
     {"<": 2, "|": 5, "<|": 2, ">": 3, "|>": 3}),
    # a special token is skipped only as a whole chunk
    ({"<s>": 7, "a<s>": 1}, 1, {"<s>"}, {"a": 1, "<": 1, "s": 1, ">": 1}),
    ({"ab": 1}, 2, set(), {"a": 1, "b": 1, "ab": 1}),
    ({"ab": 1}, 2, frozenset({"ab"}), {}),
    # CR LF is one cluster
    ({"a\r\nb": 1}, 1, None, {"a": 1, "\r\n": 1, "b": 1}),
])
def test_mine_small_cases(chunks, max_len, special, expected):
    result = MINE(chunks, max_len, special)
    assert type(result) is dict
    assert result == expected
    assert all(type(v) is int for v in result.values())


IDEOGRAPHS = "我们说中文字"


FULL = 10


@pytest.mark.parametrize("prefix, longest", [
    ("", 4),
    (" ", 4), ("\u2581", 4), ("!", 4), ("\ue000", 4), ("α", 4),  # not decisive
    ("a", FULL), ("Z", FULL), ("é", FULL), ("ж", FULL), ("ب", FULL), ("क", FULL), ("ก", FULL),
    ("7", FULL), ("٣", FULL), ("Ⅷ", FULL), ("½", FULL),          # numeric characters
    ("\u2581a", FULL), ("!1", FULL),
    ("あ", 4), ("カ", 4), ("한", 4), ("\u3400", 4),
])
def test_mine_cjk_limit_decided_by_first_decisive_character(prefix, longest):
    chunk = prefix + IDEOGRAPHS
    result = MINE({chunk: 1}, FULL)
    clusters = regex.findall(r"\X", chunk)
    assert max(len(regex.findall(r"\X", c)) for c in result) == min(longest, len(clusters))


def test_mine_cjk_limit_never_raises_the_requested_maximum():
    result = MINE({IDEOGRAPHS: 1}, 2)
    assert max(map(len, result)) == 2
    # Latin first, ideographs later: the full requested length.
    result = MINE({"ab" + IDEOGRAPHS: 1}, 8)
    assert "ab" + IDEOGRAPHS in result


def test_mine_counts_are_unsigned_64_bit():
    big = 2**63
    result = MINE({"a": big, "ba": big - 1, "c": 2**64 - 1}, 1)
    assert result == {"a": 2**64 - 1, "b": big - 1, "c": 2**64 - 1}


def test_mine_accepts_subclasses():
    class D(dict):
        pass

    class S(set):
        pass

    class F(frozenset):
        pass

    class Text(str):
        pass

    assert MINE(D({Text("ab"): 2}), 2, S({"zz"})) == {"a": 2, "b": 2, "ab": 2}
    assert MINE({"ab": 2, "zz": 1}, 2, F({"zz"})) == {"a": 2, "b": 2, "ab": 2}
    assert MINE(chunk_counts={"ab": 1}, max_ngram_length=1, special_tokens=None) == {"a": 1, "b": 1}


def test_mine_reads_the_entries_the_dict_stores():
    # Overridden views of a dict subclass are not consulted.
    class Masked(dict):
        def keys(self):
            return ["zz"]

        def __iter__(self):
            return iter(["zz"])

        def __getitem__(self, key):
            return 99

        def items(self):
            return [("zz", 99)]

    assert MINE(Masked({"ab": 2}), 2) == {"a": 2, "b": 2, "ab": 2}

    # Two keys with the same text (a str subclass hashing differently): the
    # later one replaces the earlier.
    class Other(str):
        def __hash__(self):
            return 12345

        def __eq__(self, other):
            return self is other

    chunks = {"ab": 1, Other("ab"): 5, "c": 2}
    assert len(chunks) == 3
    assert MINE(chunks, 2) == {"a": 5, "b": 5, "ab": 5, "c": 2}
    assert MINE(Masked(chunks), 1) == {"a": 5, "b": 5, "c": 2}


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("args, exc, note", [
    (([("a", 1)], 2), TypeError, "chunk_counts"),
    (("abc", 2), TypeError, "chunk_counts"),
    (({1: 2}, 2), TypeError, "chunk_counts"),
    (({b"a": 2}, 2), TypeError, "chunk_counts"),
    (({"a": -1}, 2), OverflowError, "chunk_counts"),
    (({"a": 2**64}, 2), OverflowError, "chunk_counts"),
    (({"a": 1.0}, 2), TypeError, "chunk_counts"),
    (({"a": "1"}, 2), TypeError, "chunk_counts"),
    (({"\ud800": 1}, 2), UnicodeEncodeError, "chunk_counts"),
    (({"a": 1}, -1), OverflowError, "max_ngram_length"),
    (({"a": 1}, 2**64), OverflowError, "max_ngram_length"),
    (({"a": 1}, 2.0), TypeError, "max_ngram_length"),
    (({"a": 1}, None), TypeError, "max_ngram_length"),
    (({"a": 1}, 2, ["a"]), TypeError, "special_tokens"),
    (({"a": 1}, 2, ("a",)), TypeError, "special_tokens"),
    (({"a": 1}, 2, {"a": 1}), TypeError, "special_tokens"),
    (({"a": 1}, 2, "a"), TypeError, "special_tokens"),
    (({"a": 1}, 2, {"a", 3}), TypeError, "special_tokens"),
    (({"a": 1}, 2, frozenset({b"a"})), TypeError, "special_tokens"),
    # the first argument that fails is the one reported
    (({"a": -1}, -1, ["x"]), OverflowError, "chunk_counts"),
    (({"a": 1}, -1, ["x"]), OverflowError, "max_ngram_length"),
])
def test_mine_argument_errors(args, exc, note):
    with pytest.raises(exc) as ei:
        MINE(*args)
    assert notes(ei) == [f"while processing '{note}'"]


def test_mine_index_objects_are_counts():
    assert MINE({"ab": Index(3)}, Index(1)) == {"a": 3, "b": 3}
    with pytest.raises(OverflowError):
        MINE({"ab": Index(-3)}, 1)


def test_mine_missing_arguments():
    with pytest.raises(TypeError, match="max_ngram_length"):
        MINE({"a": 1})
    with pytest.raises(TypeError):
        MINE({"a": 1}, 1, None, None)
    with pytest.raises(TypeError):
        MINE({"a": 1}, 1, specials=None)


def test_mine_leaves_caller_dict_alone_when_a_count_mutates_it():
    chunks = {}

    class Evil:
        def __index__(self):
            chunks.clear()
            return 2

    chunks.update({"ab": Evil(), "cd": 1})
    result = MINE(chunks, 1)
    assert result["a"] == 2 and result["b"] == 2


# Differential check against a reference built on the regex module's \X.

def reference_mine(chunk_counts, max_len, special=frozenset()):
    def decisive(c):
        o = ord(c)
        if (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x3040 <= o <= 0x30FF
                or 0xAC00 <= o <= 0xD7AF):
            return min(max_len, 4)
        if (("A" <= c <= "Z") or ("a" <= c <= "z") or 0xC0 <= o <= 0x24F or 0x400 <= o <= 0x52F
                or 0x600 <= o <= 0x6FF or 0x750 <= o <= 0x77F or 0x900 <= o <= 0xD7F
                or 0xE00 <= o <= 0xE7F or unicodedata.category(c) in ("Nd", "Nl", "No")):
            return max_len
        return None

    out = {}
    for chunk, count in chunk_counts.items():
        if chunk in special:
            continue
        if len(chunk.encode()) >= 2 and chunk.startswith("<|") and chunk.endswith("|>"):
            continue
        clusters = regex.findall(r"\X", chunk)
        limit = next((d for d in map(decisive, chunk) if d is not None), max_len)
        for i, g in enumerate(clusters):
            if unicodedata.category(g[0]) in ("Mn", "Mc", "Me"):
                continue
            for n in range(1, min(limit, len(clusters) - i) + 1):
                cand = "".join(clusters[i:i + n])
                out[cand] = out.get(cand, 0) + count
    return out


# Grapheme rules that changed between Unicode versions (Khmer, Indic conjuncts
# across a virama): ICU and the regex module need not follow the same version,
# so chunks that depend on them are left out of the comparison.
VERSION_SENSITIVE = regex.compile(r"[\u1780-\u17FF]|[\u094D\u09CD\u0A4D\u0ACD\u0B4D\u0BCD\u0C4D\u0CCD\u0D4D]")


def multilingual_chunks():
    text = (DATA / "multilingual.txt").read_text(encoding="utf-8")
    chunks = []
    for line in text.splitlines():
        chunks.extend(qc.fast_pre_tokenize(qc.fast_normalize(line)))  # tokenizer-style words
        chunks.extend(line.split())                                       # raw, unnormalized words
        chunks.append(line)                                                # whole lines: long runs
    # Decomposed accents and stray marks at chunk starts, which NFKC would hide.
    chunks += ["e\u0301te\u0301", "\u0301\u0302x", "a\u200db", "🇩🇪🇯", "\r\n\r"]
    return [c for c in chunks if not VERSION_SENSITIVE.search(c)]


@pytest.mark.parametrize("max_len", [1, 3, 6, 40])
def test_mine_matches_grapheme_reference_on_multilingual_text(max_len):
    rng = random.Random(max_len)
    chunk_counts = {c: rng.randint(0, 1000) for c in multilingual_chunks()}
    special = frozenset(rng.sample(sorted(chunk_counts), 5))
    assert MINE(chunk_counts, max_len, special) == reference_mine(chunk_counts, max_len, special)


def test_mine_real_corpus_words_match_reference():
    # Words of several scripts as a trainer would count them.
    text = (DATA / "multilingual.txt").read_text(encoding="utf-8")
    counts = {}
    for word in qc.fast_pre_tokenize(qc.fast_normalize(text)):
        if not VERSION_SENSITIVE.search(word):
            counts[word] = counts.get(word, 0) + 1
    assert MINE(counts, 8, {"\u2581"}) == reference_mine(counts, 8, {"\u2581"})
