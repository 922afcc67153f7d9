#!/usr/bin/env python3
"""How well the batch encoders use all cores: each of them on one thread and
on all, from one or more builds, on the large corpus.

    python bench/batch_scaling.py BUILD [BUILD ...] [--mb 30] [--rounds 3]
                                  [--vocab build/scale/qs_large_16000_*.json]

Every measurement runs in a fresh child process with the pool sized by
QUILLSTEM_NUM_THREADS (1, then --threads); builds and thread counts
alternate round by round, so that other work on the machine slows all alike.
A child loads a fresh tokenizer and makes two passes over the documents:
cold (the word cache filling) and warm. The work:
  encode_ids        FastTokenizer.encode_ids, one call per document (1 thread)
  c encode          quillstem_encode through ctypes, one call per document
                    (1 thread): the encode without Python objects
  encode_ids_batch  one call per --batch documents
  encode_batch      the same, token strings
  encode_ids_buffer the same, ids into two native arrays (no Python ints)
The table: medians in MB/s, each batch encoder's all-cores speed over its
own one-thread speed, and measures that hold on a machine shared with other
work (where the all-cores pass may not get all cores): the CPU time used on
all cores over one's, the ratio all cores would give if free (from the one-thread
CPU time over the busiest thread's to N over the CPU-time ratio), and the CPU time the rest of the machine
took meanwhile.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import glob
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from scale import large_documents  # noqa: E402

WORKS = ["encode_ids", "c encode", "encode_ids_batch", "encode_batch", "encode_ids_buffer"]
ONE_THREAD_ONLY = {"encode_ids", "c encode"}


def batches(docs: list, size: int):
    return (docs[i:i + size] for i in range(0, len(docs), size))


def process_cpu() -> float:
    t = os.times()
    return t.user + t.system


def thread_cpu() -> dict[int, float]:
    """CPU seconds of each thread of this process so far."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / tick  # utime, stime
    return out


def machine_busy() -> float:
    """CPU seconds every process of the machine has used so far (all cores)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (sum(v[:8]) - v[3] - v[4]) / os.sysconf("SC_CLK_TCK")


def child(build: str, work: str, vocab_path: str, large: str, mb: float, batch: int) -> dict:
    sys.path.insert(0, build)
    import quillstem_core as qc

    docs = large_documents(large, mb)
    raw = [d.encode("utf-8") for d in docs]
    with open(vocab_path, "rb") as f:
        json_bytes = f.read()
    if work == "c encode":
        lib = ctypes.CDLL(os.path.join(build, "libquillstem.so"))
        lib.quillstem_create.argtypes = [ctypes.c_char_p]
        lib.quillstem_create.restype = ctypes.c_void_p
        ids_t = ctypes.POINTER(ctypes.c_uint32)
        lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                         ctypes.POINTER(ids_t), ctypes.POINTER(ctypes.c_size_t)]
        lib.quillstem_free_tokens.argtypes = [ids_t, ctypes.c_size_t]
        handle = lib.quillstem_create(json_bytes)
        out, count = ids_t(), ctypes.c_size_t()

        def run() -> None:
            for b in raw:
                if lib.quillstem_encode(handle, b, len(b), ctypes.byref(out), ctypes.byref(count)) != 0:
                    raise RuntimeError("quillstem_encode failed")
                lib.quillstem_free_tokens(out, count.value)
    else:
        tok = qc.FastTokenizer([tuple(e) for e in json.loads(json_bytes)])
        if work == "encode_ids":
            def run() -> None:
                for d in docs:
                    tok.encode_ids(d)
        else:
            method = getattr(tok, work)

            def run() -> None:
                for b in batches(docs, batch):
                    method(b)
    res = {"mb": sum(map(len, raw)) / 1e6, "load_before": os.getloadavg()[0]}
    for name in ("cold", "warm"):
        gc.collect()
        busy0, cpu0, threads0, t = machine_busy(), process_cpu(), thread_cpu(), time.perf_counter()
        run()
        res[name] = time.perf_counter() - t
        res[name + "_cpu"] = process_cpu() - cpu0
        threads1 = thread_cpu()
        res[name + "_busiest"] = max(threads1[k] - threads0.get(k, 0.0) for k in threads1)
        res[name + "_others"] = machine_busy() - busy0 - res[name + "_cpu"]
    res["load_after"] = os.getloadavg()[0]
    return res


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--large", default=os.path.join(ROOT, "build", "corpus_large"))
    ap.add_argument("--vocab", default=None, help="a vocabulary JSON (default: the 16,000-token one bench/scale.py "
                                                  "trained on the large corpus, in build/scale)")
    ap.add_argument("--mb", type=float, default=30.0)
    ap.add_argument("--batch", type=int, default=256, help="documents per batch call")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--works", default=",".join(WORKS), help="comma list of the work above")
    ap.add_argument("--json", help="every measurement as JSON")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        job = json.loads(args.child)
        print(json.dumps(child(job["build"], job["work"], job["vocab"], args.large, args.mb, args.batch)))
        return
    vocab = args.vocab
    if vocab is None:
        found = sorted(glob.glob(os.path.join(ROOT, "build", "scale", "qs_large_16000_*.json")))
        if not found:
            sys.exit("no vocabulary: give --vocab, or run bench/scale.py once (it trains one into build/scale)")
        vocab = found[0]
    works = args.works.split(",")
    builds = [os.path.abspath(b) for b in args.builds]
    jobs = [(b, w, t) for w in works for t in ((1,) if w in ONE_THREAD_ONLY else (1, args.threads)) for b in builds]
    results: dict[tuple, list[dict]] = {j: [] for j in jobs}
    for r in range(args.rounds):
        order = jobs if r % 2 == 0 else jobs[::-1]
        for build, work, threads in order:
            env = dict(os.environ, QUILLSTEM_NUM_THREADS=str(threads))
            job = json.dumps({"build": build, "work": work, "vocab": vocab})
            out = subprocess.run([sys.executable, __file__, "--child", job, "--large", args.large, "--mb",
                                  str(args.mb), "--batch", str(args.batch), "-"], env=env, check=True,
                                 capture_output=True, text=True).stdout
            results[(build, work, threads)].append(json.loads(out))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    mb = next(iter(results.values()))[0]["mb"]
    print(f"{mb:.1f} MB of {args.large}, vocabulary {os.path.relpath(vocab, ROOT)}, batches of {args.batch} "
          f"documents, {args.rounds} rounds, medians; N = {args.threads} threads\n")
    for i, b in enumerate(builds):
        print(f"build {i + 1}: {b}")
    def median(build, work, threads, key):
        runs = results.get((build, work, threads))
        return statistics.median(x[key] for x in runs) if runs else None

    print("\nMB/s (medians). N/1: the speed on N threads over the same encoder's on one. Another tenant of the "
          "machine can take cores away from the N-thread pass; the CPU times the process's threads used do not "
          "depend on that: cpu N/1 is the CPU time the pass used on N threads over one's (above 1: work the "
          "threads add, such as waiting on each other); \"N/1 if free\" is the ratio a machine with N free cores "
          "would show, from the one-thread pass's CPU time over the busiest thread's on N threads (low when "
          "another tenant slowed one thread and the others took over its work) to N over cpu N/1 (the threads "
          "evenly loaded, nothing serial); others: CPU seconds the rest of the machine used during "
          "the N-thread pass.\n\n"
          "| work | build | pass | 1 thread | 1 thread per CPU s | N threads | N/1 | cpu N/1 | N/1 if free | "
          "others (s) |\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for w in works:
        for i, b in enumerate(builds):
            for phase in ("cold", "warm"):
                one = mb / median(b, w, 1, phase)
                row = f"| {w} | {i + 1} | {phase} | {one:.1f} | {mb / median(b, w, 1, phase + '_cpu'):.1f} "
                if w in ONE_THREAD_ONLY:
                    row += "| | | | | "
                else:
                    many = mb / median(b, w, args.threads, phase)
                    one_cpu = median(b, w, 1, phase + "_cpu")
                    cpu = median(b, w, args.threads, phase + "_cpu") / one_cpu
                    free = one_cpu / median(b, w, args.threads, phase + "_busiest")
                    row += (f"| {many:.1f} | {many / one:.2f} | {cpu:.2f} | {free:.2f}–{args.threads / cpu:.2f} "
                            f"| {median(b, w, args.threads, phase + '_others'):.1f} ")
                print(row + "|")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"build": k[0], "work": k[1], "threads": k[2], "runs": v} for k, v in results.items()], f,
                      indent=1)


if __name__ == "__main__":
    main()
