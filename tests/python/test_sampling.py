"""n-best segmentations and sampled segmentations against brute force: every
segmentation of small words enumerated from the vocabulary (with the byte
fallback step where no token starts), its exact probability under P**alpha,
and the draws of a fixed run of seeds compared with it."""
import collections
import itertools
import json
import math
import os
import pathlib
import random
import subprocess
import sys
from fractions import Fraction

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
MS = "\u2581"
MISSING_BYTE_LOG_P = -10.0


def small_vocab(seed=3):
    rng = random.Random(seed)
    pieces = ["a", "b", "c", "d", "ab", "bc", "cd", "abc", "bcd", "abcd", "da", MS, MS + "a", MS + "ab"]
    vocab = [(p, -rng.uniform(0.5, 4.0), i) for i, p in enumerate(pieces)]
    vocab.append(("<0x78>", -2.5, 100))  # "x" only as a byte token; "y" has none with an id
    return vocab


def segmentations(word, vocab):
    """Every (tokens, score) path through the word's lattice."""
    scores = {t: lp for t, lp, _ in vocab}
    out = []

    def walk(p, tokens, score):
        if p == len(word):
            out.append((tuple(tokens), score))
            return
        starts = [t for t in scores if not t.startswith("<0x") and word.startswith(t, p)]
        for t in starts:
            walk(p + len(t), tokens + [t], score + scores[t])
        if not starts:  # byte fallback: the character's bytes, one step
            pieces = [f"<0x{b:02X}>" for b in word[p].encode()]
            walk(p + 1, tokens + pieces, score + sum(scores.get(b, MISSING_BYTE_LOG_P) for b in pieces))

    walk(0, [], 0.0)
    return out


def whole_text_segmentations(text, vocab):
    words = qc.fast_pre_tokenize(qc.fast_normalize(text))
    out = []
    for combo in itertools.product(*(segmentations(w, vocab) for w in words)):
        out.append((tuple(t for toks, _ in combo for t in toks), sum(s for _, s in combo)))
    return out


TEXTS = ["abcd", "abcdab", "abxcd", "ab cd abc", "d bcda", "cyx a"]


@pytest.mark.parametrize("text", TEXTS)
def test_nbest_matches_brute_force(text):
    vocab = small_vocab()
    tok = qc.FastTokenizer(vocab)
    every = sorted(whole_text_segmentations(text, vocab), key=lambda s: -s[1])
    ids = {t: i for t, _, i in vocab}
    for n in (1, 2, 5, len(every), len(every) + 3):
        got = tok.encode_nbest(text, n)
        # Segmentations of the same tokens in another order tie, so the
        # order among equal scores is free: distinct, real segmentations
        # with their true scores, and the n best scores.
        assert len({tuple(toks) for toks, _ in got}) == len(got)
        for toks, score in got:
            assert score == pytest.approx(dict(every)[tuple(toks)])
        assert [s for _, s in got] == pytest.approx([s for _, s in every[:n]])
        if "y" not in text:
            assert tok.encode_ids_nbest(text, n) == [([ids[t] for t in toks], s) for toks, s in got]
    assert tok.encode_nbest(text, 1)[0][0] == tok.encode(text)


def test_nbest_best_is_the_viterbi_segmentation_on_real_text():
    entries = json.loads((ROOT / "data" / "default_vocab.json").read_text(encoding="utf-8"))
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    scores = {t: lp for t, lp, _ in entries}
    lines = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
    for line in lines[:40]:
        best = tok.encode_nbest(line, 4)
        assert sum(scores[t] for t in tok.encode(line)) == pytest.approx(best[0][1])
        for tokens, score in best:
            assert sum(scores[t] for t in tokens) == pytest.approx(score)
            assert "".join(tokens).replace(MS, " ") or not line.strip()
        assert [s for _, s in best] == sorted((s for _, s in best), reverse=True)
        assert len({tuple(t) for t, _ in best}) == len(best)


def total_variation(counts, probs, n):
    keys = set(counts) | set(probs)
    return 0.5 * sum(abs(counts.get(k, 0) / n - probs.get(k, 0.0)) for k in keys)


def exact(every, alpha):
    weights = {toks: math.exp(alpha * s) for toks, s in every}
    total = sum(weights.values())
    return {k: w / total for k, w in weights.items()}


DRAWS = 12000


@pytest.mark.parametrize("text", ["abcd", "abxcd", "ab cd"])
@pytest.mark.parametrize("alpha", [1.0, 0.3, 0.0])
def test_lattice_sampling_matches_exact_path_probabilities(text, alpha):
    vocab = small_vocab()
    tok = qc.FastTokenizer(vocab)
    every = whole_text_segmentations(text, vocab)
    probs = exact(every, alpha)
    counts = collections.Counter(tuple(tok.encode_sample(text, alpha=alpha, seed=s)) for s in range(DRAWS))
    assert set(counts) <= set(probs)
    # The expected distance of DRAWS draws is about 0.01 here; a sampler
    # that ignored alpha or a step would be off by far more.
    assert total_variation(counts, probs, DRAWS) < 0.03


@pytest.mark.parametrize("nbest_size", [2, 3, 6])
def test_nbest_sampling_draws_among_the_n_best(nbest_size):
    vocab = small_vocab()
    tok = qc.FastTokenizer(vocab)
    text = "abcd abc"
    best = sorted(whole_text_segmentations(text, vocab), key=lambda s: -s[1])[:nbest_size]
    probs = exact(best, 0.7)
    counts = collections.Counter(
        tuple(tok.encode_sample(text, alpha=0.7, nbest_size=nbest_size, seed=s)) for s in range(DRAWS))
    assert set(counts) <= set(probs)
    assert total_variation(counts, probs, DRAWS) < 0.03


def test_sampling_seeds_and_the_deterministic_cases():
    vocab = small_vocab()
    tok = qc.FastTokenizer(vocab)
    text = "abcd abcd da"
    ids = {t: i for t, _, i in vocab}
    for seed in (0, 1, 2 ** 64 - 1):
        assert tok.encode_sample(text, seed=seed) == tok.encode_sample(text, seed=seed)
        assert tok.encode_ids_sample(text, seed=seed) == [ids[t] for t in tok.encode_sample(text, seed=seed)]
    assert len({tuple(tok.encode_sample(text)) for _ in range(60)}) > 1  # seed=None: fresh draws
    for nbest_size in (0, 1):
        assert tok.encode_sample(text, nbest_size=nbest_size, seed=5) == tok.encode(text)
    assert tok.encode_sample("", seed=1) == [] and tok.encode_nbest("", 3) == [([], 0.0)]


def test_sampling_and_nbest_refuse_bad_arguments():
    tok = qc.FastTokenizer(small_vocab())
    for n in (0, -1, 1025, 2 ** 80, -(2 ** 80)):
        with pytest.raises(ValueError, match="n must be from 1 to 1024"):
            tok.encode_nbest("abcd", n)
        with pytest.raises(ValueError, match="n must be from 1 to 1024"):
            tok.encode_ids_nbest("abcd", n)
    for bad in ("3", 2.0, None):
        with pytest.raises(TypeError):
            tok.encode_nbest("abcd", bad)
    for alpha in (-0.5, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="alpha must be finite and non-negative"):
            tok.encode_sample("abcd", alpha=alpha)
    with pytest.raises(TypeError):
        tok.encode_sample("abcd", alpha="1")
    with pytest.raises(ValueError, match="nbest_size must be at most 1024"):
        tok.encode_sample("abcd", nbest_size=1025)
    for seed in (-1, 2 ** 64):
        with pytest.raises(ValueError, match="seed must be None or an int"):
            tok.encode_sample("abcd", seed=seed)
    for bad in (1.5, "x"):
        with pytest.raises(TypeError):
            tok.encode_ids_sample("abcd", seed=bad)
    for method in (tok.encode_sample, tok.encode_ids_sample):
        with pytest.raises(TypeError):
            method(b"abcd")
    # "y" falls back to a byte token without an id: fine as tokens, an error as ids.
    assert "<0x79>" in tok.encode_sample("y", seed=1)
    with pytest.raises(ValueError, match="has no integer ID"):
        tok.encode_ids_sample("y", seed=1)
    with pytest.raises(ValueError, match="has no integer ID"):
        tok.encode_ids_nbest("y", 2)
    strict = qc.FastTokenizer(small_vocab(), byte_fallback=False)
    for call in (lambda: strict.encode_nbest("ayb", 2), lambda: strict.encode_sample("ayb", seed=1)):
        with pytest.raises(ValueError, match="lattice disconnected"):
            call()


def test_nbest_matches_brute_force_across_many_words():
    # The n best of a text of several words mix other paths of several words
    # at once; every n up to all of them, against the full product.
    vocab = small_vocab(5)
    tok = qc.FastTokenizer(vocab)
    rng = random.Random(26)
    for _ in range(25):
        text = " ".join("".join(rng.choice("abcdx") for _ in range(rng.randint(1, 4)))
                        for _ in range(rng.randint(2, 5)))
        every = sorted(whole_text_segmentations(text, vocab), key=lambda s: -s[1])
        truth = dict(every)
        for n in sorted({1, 2, 7, 33, min(len(every), 1024), min(len(every) + 5, 1024)}):
            got = tok.encode_nbest(text, n)
            assert len(got) == min(n, len(every))
            assert len({tuple(t) for t, _ in got}) == len(got)
            for toks, score in got:
                assert score == pytest.approx(truth[tuple(toks)])
            assert [s for _, s in got] == sorted((s for _, s in got), reverse=True)
            assert [s for _, s in got] == pytest.approx([s for _, s in every[:n]])


# ---- scores and alpha near the double range ----------------------------------------------

HUGE = -1e308


def exact_segmentations(text, vocab):
    """Every segmentation with its exact score (a Fraction: -1e308 twice is no -inf here)."""
    scores = {t: Fraction(lp) for t, lp, _ in vocab}
    out = {}
    for toks, _ in whole_text_segmentations(text, vocab):
        out[toks] = sum((scores.get(t, Fraction(MISSING_BYTE_LOG_P)) for t in toks), Fraction(0))
    return out


@pytest.mark.parametrize("text", ["abab ab", "cab ab", "ab cabab"])
def test_nbest_and_sampling_sum_like_encode_at_the_double_range(text):
    # Tokens at -1e308 make sums beyond the double range; the n best must still
    # be the n best by exact arithmetic, and no call may call the lattice disconnected.
    vocab = [("a", -1.0, 0), ("b", -2.0, 1), ("ab", HUGE, 2), (MS, HUGE, 3), ("<0x63>", HUGE, 4)]
    tok = qc.FastTokenizer(vocab)
    exact = exact_segmentations(text, vocab)
    ranked = sorted(exact.values(), reverse=True)
    got = tok.encode_nbest(text, 6)
    assert got[0][0] == tok.encode(text)
    assert [exact[tuple(t)] for t, _ in got] == ranked[:6]
    for toks, score in got:
        true = exact[tuple(toks)]
        assert score == (float(true) if true >= -Fraction(1.7976931348623157e308) else float("-inf"))
    for kwargs in ({}, {"nbest_size": 0}, {"nbest_size": 4}, {"alpha": 2e307}, {"alpha": 1.7976931348623157e308},
                   {"alpha": 2e307, "nbest_size": 4}, {"alpha": 0.0}, {"alpha": 0.0, "nbest_size": 4}):
        for seed in range(5):
            assert tuple(tok.encode_sample(text, seed=seed, **kwargs)) in exact, kwargs


def test_sampling_with_a_huge_alpha_and_byte_fallback():
    # Fallback bytes without a token score -10 each: times 2e307 that is beyond
    # the double range, which once read as a disconnected lattice.
    tok = qc.FastTokenizer([("a", -1.0, 0), ("b", -2.0, 1), ("ab", -2.5, 2)])
    text = "ab c ab"
    best = tok.encode(text)
    for alpha in (2e307, 1.7976931348623157e308):
        for nbest_size in (-1, 4):
            # so peaked a distribution is the best segmentation, every draw
            assert tok.encode_sample(text, alpha=alpha, nbest_size=nbest_size, seed=3) == best
    assert tok.encode_sample(text, alpha=1e-300, seed=3) in [t for t, _ in tok.encode_nbest(text, 1024)]


# ---- memory: bounded, and refused beyond the budget -------------------------------------

UNDER_SANITIZER = bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan"))

BOUNDED = r"""
import json, resource, sys, time
import quillstem_core as qc
root = sys.argv[1]
entries = json.load(open(root + "/data/default_vocab.json", encoding="utf-8"))
tok = qc.FastTokenizer([tuple(e) for e in entries])
line = open(root + "/tests/data/multilingual.txt", encoding="utf-8").read()
text = line * (1_000_000 // len(line.encode()) + 1)            # about 1 MB of ordinary text
word = "".join("abcdefghij"[(i * 7) % 10] for i in range(20_000))  # one pre-token of 20,000 letters
cap = 1 << 30
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
out = {}
def peak_mb():
    # This process's own high-water mark (ru_maxrss would count the parent's
    # memory from before the exec)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
def attempt(name, call):
    t0 = time.perf_counter()
    try:
        out[name] = ("ok", call())
    except ValueError as e:
        out[name] = ("ValueError", str(e))
    out[name + " seconds"] = time.perf_counter() - t0
    out[name + " peak MB"] = peak_mb()
attempt("sample among 1024", lambda: len(tok.encode_sample(text, nbest_size=1024, seed=1)))
attempt("sample", lambda: len(tok.encode_sample(text, seed=1)))
attempt("nbest of 1 MB", lambda: len(tok.encode_ids_nbest(text, 1024)))
attempt("nbest of 10 KB", lambda: len(tok.encode_ids_nbest(text[:5000], 1024)))
attempt("nbest of a long word", lambda: len(tok.encode_nbest(word, 1024)))
attempt("nbest of a long word, n = 8", lambda: len(tok.encode_nbest(word, 8)))
out["peak MB"] = peak_mb()
print(json.dumps(out))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator keeps its own accounts of memory")
def test_nbest_and_sampling_memory_is_bounded():
    # A 1 MB text at n = 1024 once took 21 GB (and the kernel's killer); under a
    # 1 GiB address-space cap every call now answers, or refuses with ValueError.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(qc.__file__))  # the module under test
    done = subprocess.run([sys.executable, "-c", BOUNDED, str(ROOT)], capture_output=True, text=True,
                          timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout)
    assert r["sample among 1024"][0] == "ok" and r["sample"][0] == "ok"
    assert r["nbest of 10 KB"] == ["ok", 1024]
    kind, message = r["nbest of 1 MB"]
    assert kind == "ValueError" and "more than the limit of 33554432" in message
    kind, message = r["nbest of a long word"]
    assert kind == "ValueError" and "MiB of working memory" in message, message
    assert r["nbest of a long word, n = 8"] == ["ok", 8]
    # The refusals come early, not after the memory is spent.
    assert r["nbest of 1 MB seconds"] < 60 and r["nbest of a long word seconds"] < 60
    assert r["peak MB"] < 700, {k: v for k, v in r.items() if "peak" in k}
