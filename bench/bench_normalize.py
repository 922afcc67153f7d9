#!/usr/bin/env python3
"""Single-thread normalization throughput (MB/s) of fast_normalize and
fast_normalize_with_alignment on ASCII, Latin-1-heavy and CJK text.

    python bench/bench_normalize.py [--mb 4] [--reps 5]
"""

import argparse
import statistics
import time

import quillstem_core as qc

SAMPLES = {
    "ascii": "The quick brown fox jumps over the lazy dog, again and again; 42 times.\n",
    "latin1": "Über die Brücke gingen zwölf Männer, Çà et là, señor Muñoz élève naïf.\n",
    "cjk": "東京は日本の首都であり、人口は世界最大級の都市圏を形成している。北京欢迎你。\n",
}
OPTIONS = {
    "default": {},
    "all steps": dict(normalize_punctuation=True, lowercase=True,
                      collapse_whitespaces=True, strip_whitespace=True),
}


def best_of(fn, text, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn(text)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=4.0, help="text size per sample in MB")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    print(f"{'text':8} {'options':10} {'fast_normalize':>16} {'with_alignment':>16}")
    for name, line in SAMPLES.items():
        text = line * max(1, int(args.mb * 1e6 / len(line.encode())))
        mb = len(text.encode()) / 1e6
        for oname, opts in OPTIONS.items():
            t1 = best_of(lambda t: qc.fast_normalize(t, **opts), text, args.reps)
            # alignment builds a tuple per character: measure it on a tenth
            part = text[: len(text) // 10]
            t2 = best_of(lambda t: qc.fast_normalize_with_alignment(t, **opts), part, args.reps)
            mb2 = len(part.encode()) / 1e6
            print(f"{name:8} {oname:10} {mb / t1:12.1f} MB/s {mb2 / t2:12.1f} MB/s")


if __name__ == "__main__":
    main()
