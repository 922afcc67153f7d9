"""Seeding the vocabulary (quillstem_tools.train.seed_pieces) in bounded memory: a
chunk mined window by window, the corpus in parts and hash slices, give what mining
everything at once gives; a huge word fits under an address-space limit."""
import collections
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import quillstem_core as qc
from quillstem_tools import train

ROOT = Path(__file__).resolve().parents[2]
TEXT = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")
UNDER_SANITIZER = bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan"))

HOSTILE = list("ab é\u0301\u200d\U0001F44D\U0001F3FD\U0001F1E9\U0001F1EA\r\n中かᄀ\u1161\u11a8<|>\u2581") + ["<|x|>"]


def hostile_chunk(rng, n):
    return "".join(rng.choice(HOSTILE) for _ in range(n))


def windowed(chunk, count, max_len, reserved, window):
    total, first, clusters = collections.Counter(), 0, 1
    while first < clusters:
        part, clusters = qc._mine_ngrams_window(chunk, count, max_len, reserved, first, first + window)
        total.update(part)
        first += window
    return dict(total)


def test_a_chunk_mined_window_by_window_gives_its_candidates():
    rng = random.Random(3)
    chunks = [line for line in TEXT.splitlines() if line] + [hostile_chunk(rng, rng.randrange(1, 80))
                                                             for _ in range(300)]
    chunks += ["<|x|>", "\u2581", "中文中文中文", ""]
    reserved = {"\u2581", "<|x|>"}
    for chunk in chunks:
        for max_len in (1, 3, 16):
            whole = qc.fast_mine_ngrams({chunk: 3}, max_len, reserved)
            for window in (1, 2, 7, 1000):
                assert windowed(chunk, 3, max_len, reserved, window) == whole, (chunk, max_len, window)


def test_window_arguments_are_checked():
    with pytest.raises(TypeError):
        qc._mine_ngrams_window(b"ab", 1, 2, None, 0, 1)
    with pytest.raises(OverflowError):
        qc._mine_ngrams_window("ab", -1, 2, None, 0, 1)
    assert qc._mine_ngrams_window("ab", 1, 2, None, 5, 9) == ({}, 2)
    assert qc._mine_ngrams_window("ab", 1, 0, None, 0, 9) == ({}, 0)


def test_seeds_do_not_depend_on_parts_or_slices(monkeypatch):
    rng = random.Random(9)
    words = TEXT.split() + ["the", "cat", "sat", "mat"] * 5
    chunks = collections.Counter(rng.choice(words) for _ in range(3000))
    long_word = "".join(rng.choice("abcab") for _ in range(3000))
    chunks[long_word] += 2
    chunks[hostile_chunk(rng, 500)] += 1
    chunks = dict(chunks)
    required = {c: 1 for c in "abc"}
    expected = train.seed_pieces(chunks, required, 300, 8, quiet=True)
    monkeypatch.setattr(train, "MINING_CANDIDATES", 500)
    monkeypatch.setattr(train, "MINING_GROUP", 17)
    assert train.seed_pieces(chunks, required, 300, 8, quiet=True) == expected
    monkeypatch.setattr(train, "COUNTED_HASHES", 2000)
    assert train.seed_pieces(chunks, required, 300, 8, quiet=True) == expected


def test_seeding_shows_progress(capsys):
    train.seed_pieces({"abcabc": 2, "ab": 3}, {}, 10, 4)
    err = capsys.readouterr().err
    assert "seeding" in err and "char" in err


HUGE_WORD = """
import random, resource, sys
sys.path.insert(0, sys.argv[1])
from quillstem_tools import train
rng = random.Random(1)
word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(int(sys.argv[2])))
train.seed_pieces({"warm up": 2, "warm": 2}, {}, 10, 16, quiet=True)
with open("/proc/self/statm") as f:
    vm = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
seeds = train.seed_pieces({word: 1, "the": 5, word[:100]: 2}, {}, 1000, 16, quiet=True)
pair = word[:2]
occurrences = lambda w: sum(w.startswith(pair, i) for i in range(len(w)))
print(len(seeds), seeds[pair] == occurrences(word) + 2 * occurrences(word[:100]))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer reserves its own memory")
def test_a_huge_word_is_seeded_in_bounded_memory():
    # One word of 1 MB took 2.35 GB before (16 candidates per byte, each a Python string), 5 MB 11 GB.
    done = subprocess.run([sys.executable, "-c", HUGE_WORD, str(ROOT / "python"), str(1_000_000), "768"],
                          capture_output=True, text=True, timeout=900,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    n, found = done.stdout.split()
    assert int(n) == 1000 and found == "True"
