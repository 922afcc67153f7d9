#!/usr/bin/env python3
"""Single-thread pre-tokenization throughput (MB/s of normalized text) on
English, the multilingual mix and CJK from the benchmark corpus, for the
full pattern alone (the "pre" stage of fast_diagnostic_batch: raw matches,
no snapping, no Python objects) and for fast_pre_tokenize (matches snapped to
grapheme clusters, returned as a list of str); then pathological texts of
about 1 MB each, as time per MB relative to ordinary English text.

    PYTHONPATH=build/<dir> python bench/bench_pretokenize.py [--mb 2] [--reps 5]

Needs the corpus in build/corpus (scripts/bench_corpus.sh, or `make bench`).
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

import quillstem_core as qc  # noqa: E402

PARTS = [("english", "English"), ("multilingual", "Multilingual mix"), ("cjk", "CJK")]
PATHOLOGICAL = {
    "one long word": "a",
    "a.a.a.": "a.",
    "a'a'a'": "a'",
    "combining marks": "e\u0301\u0302\u0303",
    "digits": "1234567890",
    "emoji ZWJ chain": "\U0001F468\u200D\U0001F469\u200D\U0001F467",
}


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def pattern_alone(texts, trie, reps):
    """Median over reps of the summed "pre" seconds (matching and collecting)."""
    return statistics.median(qc.fast_diagnostic_batch(texts, trie, True)["pre"] for _ in range(reps))


def snapped(texts, reps):
    pre = qc.fast_pre_tokenize
    return median_time(lambda: [pre(t) for t in texts], reps)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=os.path.join(common.ROOT, "build", "corpus"))
    ap.add_argument("--mb", type=float, default=2.0)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    if not os.path.exists(os.path.join(args.corpus, "manifest.json")):
        sys.exit(f"no corpus in {args.corpus}: run scripts/bench_corpus.sh first")

    # Every character decodes by byte fallback, so the decode stage of the
    # diagnostic probe never fails; only its "pre" time is read.
    trie = qc.FastPrefixTrie()
    print(f"{'text':18} {'MB':>6} {'pattern alone':>14} {'snapped (list)':>15}")
    english = None
    for name, title in PARTS:
        raw = common.take_mb(common.read_records(os.path.join(args.corpus, name + ".txt")), args.mb)
        norm = [qc.fast_normalize(t) for t in raw]
        mb = sum(len(t.encode("utf-8")) for t in norm) / 1e6
        alone = mb / pattern_alone(raw, trie, args.reps)
        snap = mb / snapped(norm, args.reps)
        print(f"{title:18} {mb:6.2f} {alone:10.1f} MB/s {snap:11.1f} MB/s")
        if name == "english":
            english = "".join(raw)

    print("\ntime per MB, one text of about 1 MB, fast_pre_tokenize (ratio to ordinary English)")
    cases = {"ordinary": qc.fast_normalize(english[:1_000_000])}
    for label, unit in PATHOLOGICAL.items():
        cases[label] = unit * (1_000_000 // len(unit.encode("utf-8")))
    base = None
    for label, text in cases.items():
        mb = len(text.encode("utf-8")) / 1e6
        per_mb = median_time(lambda: qc.fast_pre_tokenize(text), args.reps) / mb
        base = base or per_mb
        print(f"  {label:16} {per_mb * 1e3:8.1f} ms/MB  {per_mb / base:5.2f}x")


if __name__ == "__main__":
    main()
