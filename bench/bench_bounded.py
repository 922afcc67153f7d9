#!/usr/bin/env python3
"""Time and peak memory of the n-best, sampling and alignment calls on large
inputs, each case in a child process under an address-space cap (so a case
that would take the machine's memory fails there instead).

    python bench/bench_bounded.py [--cap-gb 8] [--quick]

Cases: n-best (ids) and sampling among the n best at n = 1024 on ordinary
multilingual text of 10 KB to 1 MB; sampling from the whole lattice; and
encode_with_offsets / fast_normalize_with_alignment on a letter followed by
n combining marks. Run with QUILLSTEM_BUILD_DIR or PYTHONPATH pointing at the
module to measure; prints one line per case (seconds, peak RSS in MB, and
the result or the exception).
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import json, os, resource, sys, time
build = os.environ.get("QUILLSTEM_BUILD_DIR")
if build:
    sys.path.insert(0, build)
import quillstem_core as qc
cap = int(sys.argv[1])
case = json.loads(sys.argv[2])
root = sys.argv[3]
entries = json.load(open(os.path.join(root, "data", "default_vocab.json"), encoding="utf-8"))
tok = qc.FastTokenizer([tuple(e) for e in entries])
if case["text"] == "ordinary":
    base = open(os.path.join(root, "tests", "data", "multilingual.txt"), encoding="utf-8").read()
    text = (base * (case["bytes"] // len(base.encode()) + 1)).encode()[:case["bytes"]].decode("utf-8", "ignore")
else:
    text = "a" + "\u0301" * case["marks"]
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
call = {
    "nbest_ids": lambda: len(tok.encode_ids_nbest(text, case["n"])),
    "sample_nbest": lambda: len(tok.encode_sample(text, nbest_size=case["n"], seed=1)),
    "sample_lattice": lambda: len(tok.encode_sample(text, seed=1)),
    "offsets": lambda: len(tok.encode_with_offsets(text)),
    "alignment": lambda: len(qc.fast_normalize_with_alignment(text)[1]),
}[case["call"]]
t0 = time.perf_counter()
try:
    result = call()
except Exception as e:  # the point is to see which, and how fast
    result = f"{type(e).__name__}: {str(e)[:90]}"
elapsed = time.perf_counter() - t0
# this process's own high-water mark (ru_maxrss may count the parent's from before the exec)
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024
print(json.dumps({"seconds": elapsed, "peak_mb": peak / 1e6, "result": result}))
"""

CASES = [
    *({"call": c, "text": "ordinary", "bytes": b, "n": 1024}
      for c in ("nbest_ids", "sample_nbest") for b in (10_000, 100_000, 1_000_000)),
    {"call": "sample_lattice", "text": "ordinary", "bytes": 1_000_000},
    *({"call": c, "text": "marks", "marks": m}
      for c in ("offsets", "alignment") for m in (5_000, 20_000, 100_000)),
]
QUICK = [c for c in CASES if c.get("bytes", 0) <= 100_000 and c.get("marks", 0) <= 20_000]


def run(case, cap):
    done = subprocess.run([sys.executable, "-c", CHILD, str(cap), json.dumps(case), ROOT],
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        return {"seconds": float("nan"), "peak_mb": float("nan"),
                "result": f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"}
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cap-gb", type=float, default=8.0, help="address-space cap of each child")
    ap.add_argument("--quick", action="store_true", help="only the cases up to 100 KB / 20,000 marks")
    args = ap.parse_args()
    cap = int(args.cap_gb * 2**30)
    for case in QUICK if args.quick else CASES:
        size = f"{case['bytes']:,} B" if "bytes" in case else f"a+{case['marks']:,} marks"
        r = run(case, cap)
        print(f"{case['call']:15} {size:>18} n={case.get('n', '-'):<5} {r['seconds']:8.3f} s "
              f"{r['peak_mb']:9.1f} MB  {r['result']}", flush=True)


if __name__ == "__main__":
    main()
