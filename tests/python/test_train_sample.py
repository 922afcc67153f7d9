"""train --sample-size: a seeded uniform sample of the documents in one pass, bounded in memory."""
import json
import os
import random
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from quillstem_tools import cli
from quillstem_tools.errors import ToolError
from quillstem_tools.sample import MIN_CHARGE, decoded, parse_sample_size, sample

ROOT = Path(__file__).resolve().parents[2]
TEXT = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")
UNDER_SANITIZER = any(s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan"))


@pytest.mark.parametrize("text, expected", [
    ("100000", ("documents", 100_000)), ("1", ("documents", 1)),
    ("500MB", ("bytes", 500_000_000)), ("500mb", ("bytes", 500_000_000)), ("2GiB", ("bytes", 2 << 30)),
    ("1.5KB", ("bytes", 1500)), ("64 KiB", ("bytes", 65536)), ("7B", ("bytes", 7)),
])
def test_sample_size_syntax(text, expected):
    assert parse_sample_size(text) == expected


@pytest.mark.parametrize("text", ["", "0", "0MB", "1.5", "-3", "10 docs", "5XB", "MB", "0.0001KB"])
def test_sample_size_refused(text):
    with pytest.raises(ToolError, match="--sample-size"):
        parse_sample_size(text)


def oracle(texts, documents=None, budget=None, seed=0):
    """Brute force: every document's key, the order by key, then the smallest N or the longest
    prefix that fits (documents larger than the budget, and empty ones, never taken)."""
    draw = random.Random(seed).random
    keyed = sorted((draw(), i) for i in range(len(texts)))
    if documents is not None:
        chosen = [i for _, i in keyed[:documents]]
    else:
        chosen, held = [], 0
        for _, i in keyed:
            size = len(texts[i].encode())
            if size == 0 or max(size, MIN_CHARGE) > budget:
                continue
            if held + max(size, MIN_CHARGE) > budget:
                break
            chosen.append(i)
            held += max(size, MIN_CHARGE)
    return [texts[i] for i in sorted(chosen)]


def test_sample_matches_brute_force():
    rng = random.Random(7)
    words = TEXT.split()
    for trial in range(300):
        texts = [" ".join(rng.choices(words, k=rng.choice([0, 1, 5, 40, 300]))) for _ in range(rng.randrange(60))]
        seed = rng.randrange(1 << 30)
        n = rng.randrange(1, 70)
        assert list(decoded(sample(iter(texts), documents=n, seed=seed))) == oracle(texts, documents=n, seed=seed)
        budget = rng.choice([1, MIN_CHARGE, 1000, 5000, 10 ** 6])
        got = list(decoded(sample(iter(texts), budget=budget, seed=seed)))
        assert got == oracle(texts, budget=budget, seed=seed)
        assert sum(max(len(t.encode()), MIN_CHARGE) for t in got) <= budget


def test_sample_is_uniform():
    """Over many seeds every document is taken about equally often, in both modes."""
    texts = [f"document {i:03d} " + "x" * (200 + 37 * (i % 5)) for i in range(100)]
    rounds = 3000
    for kw, share in [({"documents": 10}, 0.10), ({"budget": 20 * 300}, None)]:
        seen = Counter()
        taken = 0
        for seed in range(rounds):
            got = sample(iter(texts), seed=seed, **kw)
            taken += len(got)
            seen.update(got)
        expected = taken / len(texts)
        assert share is None or taken == rounds * share * len(texts)
        # a binomial's spread is about sqrt(expected); allow five of them
        assert all(abs(seen[t.encode()] - expected) < 5 * expected ** 0.5 for t in texts), seen.most_common(3)


def test_same_seed_same_sample_other_seed_another():
    texts = [str(i) * 3 for i in range(1000)]
    a = sample(iter(texts), documents=50, seed=1)
    assert a == sample(iter(texts), documents=50, seed=1) != sample(iter(texts), documents=50, seed=2)
    assert a == sorted(a, key=lambda d: int(d.decode()[:len(d) // 3]))  # in reading order


# The sampler under an address-space limit: 2 GB of documents (1 KB each) pass through a
# 16 MB budget, and 4 million tiny ones through a 4 MB budget, in 48 MB over the process.
_BOUNDED = r"""
import resource, sys
sys.path[:0] = sys.argv[1:2]
from quillstem_tools.sample import sample
def vm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm() + (48 << 20), resource.RLIM_INFINITY))
docs = ["%07d" % i + "é" * 508 for i in range(1000)]   # 1,031 bytes each, made once
big = sample((docs[i % 1000] for i in range(2_000_000)), budget=16 << 20, seed=3)
assert 15 << 20 < sum(map(len, big)) <= 16 << 20, sum(map(len, big))
tiny = sample(("t%d" % (i % 100) for i in range(4_000_000)), budget=4 << 20, seed=3)
assert len(tiny) == (4 << 20) // 128, len(tiny)
print("ok")
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer reserves its own memory")
def test_sample_memory_is_bounded_by_the_budget():
    proc = subprocess.run([sys.executable, "-c", _BOUNDED, str(ROOT / "python")], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-2000:]


# ---- the command ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("sample")
    paragraphs = [line for line in TEXT.splitlines() if line.strip()]
    english = ["the cat sat on the mat number %d." % i for i in range(400)]
    (d / "a.txt").write_text("\n\n".join(paragraphs + english), encoding="utf-8")
    return d


def train(capsys, corpus, out, *argv):
    rc = cli.main(["train", str(corpus), "--output", str(out), "--size", "340", "--seed-size", "3000",
                   "--character-coverage", "0.9",
                   "--jobs", "1", *map(str, argv)])
    err = capsys.readouterr().err
    assert rc == 0, err
    return out.read_bytes(), err


def test_train_on_a_sample(corpus, tmp_path, capsys):
    whole, err = train(capsys, corpus, tmp_path / "whole.json")
    for step in ("counting", "characters", "chunks", "seeding", "round 0 em 1", "round 0 prune"):  # progress bars
        assert f"{step:<18}:" in err, step
    texts = int(err.split("counted")[1].split()[0])
    # a sample as large as the corpus is the corpus, in its order: the same file
    assert train(capsys, corpus, tmp_path / "all.json", "--sample-size", texts)[0] == whole
    assert train(capsys, corpus, tmp_path / "all.json", "--sample-size", "1GB")[0] == whole
    first, err = train(capsys, corpus, tmp_path / "s1.json", "--sample-size", 100, "--sample-seed", 5)
    assert f"sampled            100 of {texts} texts" in err and "counted            100 texts" in err
    assert "sampling          :" in err
    assert train(capsys, corpus, tmp_path / "s2.json", "--sample-size", 100, "--sample-seed", 5)[0] == first
    assert train(capsys, corpus, tmp_path / "s3.json", "--sample-size", 100, "--sample-seed", 6)[0] != first
    _, err = train(capsys, corpus, tmp_path / "b.json", "--sample-size", "4KB")
    assert "sampled " in err and " 0.0 MB" in err


def test_train_refuses_a_bad_sample_size(corpus, tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["train", str(corpus), "--output", str(tmp_path / "v.json"), "--sample-size", "lots"])
    assert e.value.code == 2 and "neither a number of documents" in capsys.readouterr().err
    assert cli.main(["train", str(corpus), "--output", str(tmp_path / "v.json"), "--sample-size", "100B",
                     "-q"]) == 1
    assert "--sample-size 100B takes no text: each of the" in capsys.readouterr().err
    assert not (tmp_path / "v.json").exists()
