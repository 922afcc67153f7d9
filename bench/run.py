#!/usr/bin/env python3
"""Encoding speed of QuillStem side by side with peer tokenizers.

One run, same data, same machine: QuillStem's FastTokenizer (text by text
and batched), the fused native batch function, the flat C interface through
ctypes, the `tokenizers` package's Unigram model and the `sentencepiece`
package's unigram model (both loaded with the same vocabulary and scores),
and a C++ floor (bench/floor.cpp). Reports MB/s and tokens/s for cold and
warm caches on English, a multilingual mix and CJK text, vocabulary load
times, adversarial inputs and the parallel speed-up; writes bench/RESULTS.md
and bench/results.png.

    python bench/run.py [--build build/bench] [--mb 2] [--reps 5]

Needs the corpus (scripts/bench_corpus.sh) and a build of the project in
--build (the quillstem_core module and libquillstem.so).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "examples")]

import common  # noqa: E402

CORPORA = [("english", "English"), ("multilingual", "Multilingual mix"), ("cjk", "CJK")]
GENERATED_END = "<!-- end of generated results: text below this line is kept by bench/run.py -->"
perf = time.perf_counter


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# vocabularies


def default_vocab_path(args) -> tuple[str, str]:
    path = os.path.join(ROOT, "data", "default_vocab.json")
    if os.path.exists(path) and not args.standin:
        return path, "data/default_vocab.json"
    out = os.path.join(args.build, "standin_8k.json")
    if not os.path.exists(out):
        log("building the stand-in 8k vocabulary")
        subprocess.run([sys.executable, os.path.join(HERE, "standin_vocab.py"),
                        os.path.join(args.corpus, "multilingual.txt"), out, "--vocab-size", "8000"], check=True)
    return out, "stand-in (corpus substrings, 8,000 tokens)"


def vocab_32k_path(args) -> tuple[str, str]:
    out = os.path.join(args.build, "vocab_32k.json")
    trainer = os.path.join(ROOT, "examples", "train_unigram.py")
    if os.path.exists(out):
        with open(out + ".source", encoding="utf-8") if os.path.exists(out + ".source") else open(os.devnull) as f:
            return out, f.read().strip() or "cached"
    if os.path.exists(trainer) and not args.standin:
        log("training the 32k vocabulary with examples/train_unigram.py")
        train_text = os.path.join(args.build, "train_32k.txt")
        with open(train_text, "w", encoding="utf-8") as f:
            f.write("\n".join(common.take_mb(common.read_records(os.path.join(args.corpus, "multilingual.txt")),
                                             args.train_mb)))
        cmd = [sys.executable, trainer, "--size", "32000", "--quiet", "--output", out, train_text]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.build, os.environ.get("PYTHONPATH", "")]))
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if r.returncode == 0 and os.path.exists(out):
            with open(out + ".source", "w") as f:
                f.write(f"examples/train_unigram.py --size 32000 on {args.train_mb:g} MB of the mix")
            return out, f"examples/train_unigram.py --size 32000 on {args.train_mb:g} MB of the mix"
        log(f"trainer failed ({r.returncode}): {r.stderr.strip()[-400:]}; using a stand-in")
    standin = os.path.join(args.build, "standin_32k.json")
    if not os.path.exists(standin):
        log("building the stand-in 32k vocabulary")
        subprocess.run([sys.executable, os.path.join(HERE, "standin_vocab.py"),
                        os.path.join(args.corpus, "multilingual.txt"), standin, "--vocab-size", "32000",
                        "--sample-mb", "6"], check=True)
    return standin, "stand-in (corpus substrings, 32,000 tokens)"


# --------------------------------------------------------------------------
# the encoders under test


class Encoder:
    """name, label, who ('ours', 'peer'), threads ('1' or 'all'), make() -> fresh
    state, run(state, data) -> token count, ids(state, data) -> list of id lists,
    data: 'str' or 'bytes' (the form of the texts it takes)."""

    def __init__(self, name, label, who, threads, make, run, ids, data="str"):
        self.name, self.label, self.who, self.threads = name, label, who, threads
        self.make, self.run, self.ids, self.data = make, run, ids, data


def load_core(build):
    sys.path.insert(0, build)
    try:
        import quillstem_core
    except ImportError as e:
        log(f"quillstem_core not importable from {build}: {e}")
        return None
    return quillstem_core


class CLib:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.quillstem_create.argtypes = [ctypes.c_char_p]
        lib.quillstem_create.restype = ctypes.c_void_p
        lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
        lib.quillstem_destroy.restype = None
        self.ids_t = ctypes.POINTER(ctypes.c_uint32)
        lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                         ctypes.POINTER(self.ids_t), ctypes.POINTER(ctypes.c_size_t)]
        lib.quillstem_encode.restype = ctypes.c_int32
        lib.quillstem_free_tokens.argtypes = [self.ids_t, ctypes.c_size_t]
        lib.quillstem_free_tokens.restype = None
        self.lib = lib

    def create(self, json_bytes):
        h = self.lib.quillstem_create(json_bytes)
        if not h:
            raise RuntimeError("quillstem_create returned NULL")
        return h

    def encode_all(self, h, texts, keep=False):
        """Encodes each text; returns the token count (or the id lists)."""
        enc, free = self.lib.quillstem_encode, self.lib.quillstem_free_tokens
        out = self.ids_t()
        count = ctypes.c_size_t()
        po, pc = ctypes.byref(out), ctypes.byref(count)
        total, kept = 0, []
        for t in texts:
            rc = enc(h, t, len(t), po, pc)
            if rc != 0:
                raise RuntimeError(f"quillstem_encode returned {rc}")
            n = count.value
            if keep:
                kept.append(out[:n])
            total += n
            free(out, n)
        return kept if keep else total


def quillstem_encoders(core, clib, vocab, json_bytes):
    tuples = [(t, s, i) for t, s, i in vocab]
    encs = []

    def works(fn):
        try:
            fn()
            return True
        except (NotImplementedError, ValueError) as e:
            log(f"not usable yet: {type(e).__name__}: {e}")
            return False

    if core is not None and works(lambda: core.FastTokenizer(tuples).encode_ids("a")):
        def run_single(tok, texts):
            enc = tok.encode_ids
            return sum(len(enc(t)) for t in texts)

        encs.append(Encoder("qs_encode_ids", "QuillStem FastTokenizer.encode_ids", "ours", "1",
                            lambda: core.FastTokenizer(tuples), run_single,
                            lambda tok, texts: [tok.encode_ids(t) for t in texts]))
    if core is not None and works(lambda: core.FastTokenizer(tuples).encode_ids_batch(["a"])):
        encs.append(Encoder("qs_encode_ids_batch", "QuillStem FastTokenizer.encode_ids_batch", "ours", "all",
                            lambda: core.FastTokenizer(tuples),
                            lambda tok, texts: sum(map(len, tok.encode_ids_batch(texts))),
                            lambda tok, texts: tok.encode_ids_batch(texts)))

    def make_trie():
        trie = core.FastPrefixTrie()
        for t, s, i in vocab:
            trie.insert(t, s, i)
        return trie

    if core is not None and works(lambda: core.fast_encode_text_native_ids_batch(["a"], make_trie())):
        f = core.fast_encode_text_native_ids_batch
        encs.append(Encoder("qs_native_ids_batch", "QuillStem fast_encode_text_native_ids_batch", "ours", "all",
                            make_trie, lambda trie, texts: sum(map(len, f(texts, trie))),
                            lambda trie, texts: f(texts, trie)))
    if clib is not None:
        try:
            h = clib.create(json_bytes)
            clib.encode_all(h, [b"a"])
            clib.lib.quillstem_destroy(h)
            encs.append(Encoder("qs_c_encode", "QuillStem quillstem_encode (ctypes)", "ours", "1",
                                lambda: CHandle(clib, json_bytes), lambda h, texts: clib.encode_all(h.h, texts),
                                lambda h, texts: clib.encode_all(h.h, texts, keep=True), data="bytes"))
        except (RuntimeError, OSError, AttributeError) as e:
            log(f"flat interface not usable yet: {e}")
    return encs


class CHandle:
    """Owns one flat handle; destroyed with the object."""

    def __init__(self, clib, json_bytes):
        self.clib, self.h = clib, clib.create(json_bytes)

    def __del__(self):
        self.clib.lib.quillstem_destroy(self.h)


def peer_encoders(vocab, threads):
    encs = []
    try:
        import convert_to_hf_tokenizers as hf
        from tokenizers import Tokenizer

        hf_json = hf.convert(vocab).to_str()
        make = lambda: Tokenizer.from_str(hf_json)  # noqa: E731
        fast = hasattr(Tokenizer, "encode_batch_fast")

        def hf_single(tok, texts):
            enc = tok.encode
            return sum(len(enc(t, add_special_tokens=False).ids) for t in texts)

        def hf_batch_ids(tok, texts):
            f = tok.encode_batch_fast if fast else tok.encode_batch
            return [e.ids for e in f(texts, add_special_tokens=False)]

        encs.append(Encoder("hf_encode", "tokenizers Unigram encode", "peer", "1", make, hf_single,
                            lambda tok, texts: [tok.encode(t, add_special_tokens=False).ids for t in texts]))
        encs.append(Encoder("hf_encode_batch", "tokenizers Unigram encode_batch" + ("_fast" if fast else ""),
                            "peer", "all", make, lambda tok, texts: sum(map(len, hf_batch_ids(tok, texts))),
                            hf_batch_ids))
    except ImportError as e:
        log(f"tokenizers missing: {e}")
    try:
        import convert_to_sentencepiece as spc
        import sentencepiece as spm

        proto = spc.build_model_proto(vocab)
        make = lambda: spm.SentencePieceProcessor(model_proto=proto)  # noqa: E731

        def sp_single(sp, texts):
            enc = sp.encode
            return sum(len(enc(t)) for t in texts)

        encs.append(Encoder("sp_encode", "sentencepiece unigram encode", "peer", "1", make, sp_single,
                            lambda sp, texts: [sp.encode(t) for t in texts]))
        encs.append(Encoder("sp_encode_threads", f"sentencepiece encode(num_threads={threads})", "peer", "all",
                            make, lambda sp, texts: sum(map(len, sp.encode(texts, num_threads=threads))),
                            lambda sp, texts: sp.encode(texts, num_threads=threads)))
    except ImportError as e:
        log(f"sentencepiece missing: {e}")
    return encs


# --------------------------------------------------------------------------
# measurements


def time_pass(enc, state, data):
    gc.collect()
    t0 = perf()
    n = enc.run(state, data)
    return perf() - t0, n


def measure_cold(enc, data, cold_reps):
    """First passes, each on a fresh state; returns their times and the last
    state, now warm."""
    cold, state = [], None
    for _ in range(cold_reps):
        state = None
        gc.collect()
        state = enc.make()
        t, _ = time_pass(enc, state, data)
        cold.append(t)
    return cold, state


def measure_warm(runs, reps):
    """Warm passes of several encoders, one encoder after another: each
    gets an untimed pass (its data back in the processor's caches) and then
    `reps` timed passes back to back, as a program encoding a corpus with one
    tokenizer would run. (Interleaving single passes of different encoders
    measures something else: every pass would start from tables that the
    other encoders' passes have just pushed out, and a batch spread over
    several threads would find each thread's copies of the words only
    partly rebuilt.) `runs` maps a name to (encoder, state, data)."""
    warm = {k: [] for k in runs}
    tokens = {}
    for k, (enc, state, data) in runs.items():
        enc.run(state, data)
        for _ in range(reps):
            t, tokens[k] = time_pass(enc, state, data)
            warm[k].append(t)
    return warm, tokens


def native_gate_ok(text):
    """Texts the fused native functions accept (they send the rest back to
    the Python pipeline): no private-use escape characters, no "<|" after NFKC."""
    import unicodedata

    return "\ue000" not in text and "\ue001" not in text and "<|" not in unicodedata.normalize("NFKC", text)


def agreement(ref, other):
    same = sum(1 for a, b in zip(ref, other) if list(a) == list(b))
    return same / len(ref) if ref else float("nan")


def run_floor(args, texts, ours, words_ids_fn):
    """Compiles bench/floor.cpp, builds its word -> ids table with our encoder
    and times it; returns the measurement and the ids it produced."""
    exe = os.path.join(args.build, "floor")
    src = os.path.join(HERE, "floor.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["g++", "-O2", "-std=c++17", "-o", exe, src], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        tf, wf, mf, idf = (os.path.join(tmp, n) for n in ("texts", "words", "map", "ids"))
        raw = [t.encode("utf-8") for t in texts]
        with open(tf, "wb") as f:
            f.write(len(raw).to_bytes(4, "little"))
            for b in raw:
                f.write(len(b).to_bytes(4, "little") + b)
        subprocess.run([exe, "split", tf, wf], check=True)
        with open(wf, "rb") as f:
            data = f.read()
        n, pos, words = int.from_bytes(data[:4], "little"), 4, []
        for _ in range(n):
            ln = int.from_bytes(data[pos:pos + 4], "little")
            words.append(data[pos + 4:pos + 4 + ln].decode("utf-8"))
            pos += 4 + ln
        word_ids = words_ids_fn(words)
        with open(mf, "wb") as f:
            f.write(len(words).to_bytes(4, "little"))
            for w, ids in zip(words, word_ids):
                b = w.encode("utf-8")
                f.write(len(b).to_bytes(4, "little") + b + len(ids).to_bytes(4, "little"))
                f.write(b"".join(i.to_bytes(4, "little") for i in ids))
        out = subprocess.run([exe, "run", tf, mf, str(args.reps + 1), idf], check=True, capture_output=True,
                             text=True).stdout
        res = json.loads(out)
        with open(idf, "rb") as f:
            data = f.read()
        floor_ids, pos = [], 0
        while pos < len(data):
            k = int.from_bytes(data[pos:pos + 4], "little")
            floor_ids.append([int.from_bytes(data[pos + 4 + 4 * j:pos + 8 + 4 * j], "little") for j in range(k)])
            pos += 4 + 4 * k
    m = {"cold_s": res["times"][0], "warm_s": median(res["times"][1:]), "warm_all": res["times"][1:],
         "tokens": res["tokens"], "bytes": res["bytes"], "texts": res["texts"], "misses": res["misses"],
         "distinct_words": len(words)}
    return m, floor_ids


def load_times(core, clib, path, reps):
    """Median seconds to load the vocabulary in each encoder, from what its
    loader takes: JSON text for quillstem_create, a parsed list for
    FastTokenizer, tokenizer.json text, a serialized model proto."""
    out = {}
    with open(path, "rb") as f:
        json_bytes = f.read()
    vocab = common.load_vocab(path)
    tuples = [(t, s, i) for t, s, i in vocab]

    def timed(fn, cleanup=None):
        ts = []
        for _ in range(reps):
            gc.collect()
            t0 = perf()
            obj = fn()
            ts.append(perf() - t0)
            if cleanup:
                cleanup(obj)
            del obj
        return median(ts)

    if clib is not None:
        try:
            out["quillstem_create (JSON text)"] = timed(lambda: clib.create(json_bytes), clib.lib.quillstem_destroy)
        except RuntimeError as e:
            log(f"quillstem_create: {e}")
    if core is not None:
        try:
            out["FastTokenizer(vocab) (parsed list)"] = timed(lambda: core.FastTokenizer(tuples))
            out["json.load + FastTokenizer(vocab)"] = timed(
                lambda: core.FastTokenizer([tuple(e) for e in json.loads(json_bytes)]))
        except NotImplementedError:
            pass
    try:
        import convert_to_hf_tokenizers as hf
        from tokenizers import Tokenizer

        s = hf.convert(vocab).to_str()
        out["tokenizers Tokenizer.from_str (tokenizer.json)"] = timed(lambda: Tokenizer.from_str(s))
    except ImportError:
        pass
    try:
        import convert_to_sentencepiece as spc
        import sentencepiece as spm

        proto = spc.build_model_proto(vocab)
        out["sentencepiece SentencePieceProcessor(model_proto)"] = timed(
            lambda: spm.SentencePieceProcessor(model_proto=proto))
    except ImportError:
        pass
    return out


# --------------------------------------------------------------------------
# adversarial inputs: one text of about a megabyte each


def adversarial_cases(size=1_000_000):
    rnd = random.Random(7)

    def fill(unit):
        return (unit * (size // len(unit.encode("utf-8")) + 1))[: size // max(1, len(unit.encode()) // len(unit))]

    letters = "abcdefghijklmnopqrstuvwxyz"
    marks = [chr(c) for c in range(0x0316, 0x0333)]  # below marks: no NFKC composition with Latin letters
    zalgo = "".join(rnd.choice(letters) + "".join(rnd.choice(marks) for _ in range(3)) for _ in range(size // 7))
    emoji = ["\U0001F468", "\U0001F469", "\U0001F467", "\U0001F466", "\u2764\ufe0f", "\U0001F525", "\U0001F44D\U0001F3FD"]
    zwj = "\u200d".join(rnd.choice(emoji) for _ in range(size // 6))
    cases = {
        "one long word": "".join(rnd.choice(letters) for _ in range(size)),
        "a.a.a.": fill("a."),
        "a'a'a'": fill("a'"),
        "combining marks": zalgo,
        "digits": "".join(rnd.choice("0123456789") for _ in range(size)),
        "emoji ZWJ chain": zwj,
    }
    return {k: v.encode("utf-8")[:size].decode("utf-8", "ignore") for k, v in cases.items()}


def adversarial_worker(args):
    """Runs in a child process (so a pathological case can be timed out):
    prints the median seconds of one encode of one case on a fresh encoder."""
    vocab = common.load_vocab(args.vocab)
    if args.case == "ordinary":
        recs = common.read_records(os.path.join(args.corpus, "english.txt"))
        text = "\n".join(common.take_mb(recs, 1.0)).encode("utf-8")[:1_000_000].decode("utf-8", "ignore")
    else:
        text = adversarial_cases()[args.case]
    core = load_core(args.build)
    clib = None
    encs = {e.name: e for e in quillstem_encoders(core, clib, vocab, b"") + peer_encoders(vocab, 1)}
    enc = encs[args.encoder]
    ts = []
    for _ in range(args.reps):
        st = enc.make()
        t, n = time_pass(enc, st, [text])
        ts.append(t)
    print(json.dumps({"s": median(ts), "all": ts, "bytes": len(text.encode("utf-8")), "tokens": n}))


def run_adversarial(args, vocab_path, names):
    res = {}
    cases = ["ordinary"] + list(adversarial_cases(1000).keys())
    for name in names:
        for case in cases:
            cmd = [sys.executable, os.path.abspath(__file__), "--worker", "adversarial", "--encoder", name,
                   "--case", case, "--vocab", vocab_path, "--build", args.build, "--corpus", args.corpus,
                   "--reps", str(args.adv_reps)]
            try:
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=args.adv_timeout)
                if r.returncode != 0:
                    log(f"adversarial {name}/{case} failed: {r.stderr.strip()[-300:]}")
                    res[(name, case)] = {"error": r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "failed"}
                else:
                    res[(name, case)] = json.loads(r.stdout.strip().splitlines()[-1])
            except subprocess.TimeoutExpired:
                res[(name, case)] = {"timeout": args.adv_timeout}
            log(f"  adversarial {name:12} {case:16} {res[(name, case)]}")
    return res


WHOLE_ENCODERS = ["qs_encode_ids", "qs_encode_ids_batch", "qs_c_encode", "hf_encode_batch", "sp_encode",
                  "sp_encode_threads"]


def run_whole(args, encs):
    """Two passes of fresh encoders over the whole multilingual part, every
    text once per pass. Unlike the samples, it holds far more distinct words
    than the word cache keeps (it is emptied when a new word arrives at its
    limit), so most of the cache's help is gone: this is the speed of a
    first look at a large, varied corpus."""
    texts = [t for t in common.read_records(os.path.join(args.corpus, "multilingual.txt")) if native_gate_ok(t)]
    btexts = [t.encode("utf-8") for t in texts]
    nbytes = sum(map(len, btexts))
    rows = []
    for name in WHOLE_ENCODERS:
        enc = next((e for e in encs if e.name == name), None)
        if enc is None:
            continue
        data = btexts if enc.data == "bytes" else texts
        state = enc.make()
        first, _ = time_pass(enc, state, data)
        second, tokens = time_pass(enc, state, data)
        rows.append({"name": name, "threads": enc.threads, "first_mbs": nbytes / first / 1e6,
                     "second_mbs": nbytes / second / 1e6, "tokens": tokens})
        log(f"  {name:22} first {rows[-1]['first_mbs']:8.2f} MB/s  second {rows[-1]['second_mbs']:8.2f} MB/s")
        del state
    return {"bytes": nbytes, "texts": len(texts), "rows": rows}


def scaling_worker(args):
    """Child process: warm MB/s of the batch encoders at the thread count set
    through the environment by the parent."""
    vocab = common.load_vocab(args.vocab)
    core = load_core(args.build)
    out = {}
    for cname in ("english", "multilingual"):
        texts = common.take_mb(common.read_records(os.path.join(args.corpus, cname + ".txt")), args.mb)
        texts = [t for t in texts if native_gate_ok(t)]  # the same texts as the main table
        nbytes = sum(len(t.encode("utf-8")) for t in texts)
        runs = {}
        for enc in quillstem_encoders(core, None, vocab, b"") + peer_encoders(vocab, args.threads):
            if enc.name in ("qs_encode_ids_batch", "qs_native_ids_batch", "hf_encode_batch", "sp_encode_threads"):
                runs[enc.name] = (enc, measure_cold(enc, texts, 1)[1], texts)
        warm, _ = measure_warm(runs, args.reps)
        for name, times in warm.items():
            out[f"{name}/{cname}"] = nbytes / median(times) / 1e6
    print(json.dumps(out))


def run_scaling(args, vocab_path):
    """MB/s at one thread and at all threads, each the median over child
    processes run in alternation (1, all, 1, all, ...), so that a change in
    the machine's load during the run falls on both thread counts."""
    got = {}
    for _ in range(args.scaling_rounds):
        for threads in (1, args.threads):
            env = dict(os.environ, QUILLSTEM_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads))
            cmd = [sys.executable, os.path.abspath(__file__), "--worker", "scaling", "--vocab", vocab_path,
                   "--build", args.build, "--corpus", args.corpus, "--reps", str(args.reps),
                   "--mb", str(args.mb), "--threads", str(threads)]
            r = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if r.returncode != 0:
                log(f"scaling run failed: {r.stderr.strip()[-300:]}")
                continue
            for k, v in json.loads(r.stdout.strip().splitlines()[-1]).items():
                got.setdefault(threads, {}).setdefault(k, []).append(v)
    return {threads: {k: median(v) for k, v in per.items()} for threads, per in got.items()}


# --------------------------------------------------------------------------
# report


def fmt_rate(x):
    return "—" if x is None or x != x else (f"{x:,.1f}" if x < 100 else f"{x:,.0f}")


def fmt_ratio(x):
    return "—" if x is None or x != x else f"{x:.2f}×"


def fmt_time(s):
    return "—" if s is None else (f"{s * 1e3:.1f} ms" if s >= 1e-3 else f"{s * 1e6:.0f} µs")


def build_report(R):
    L = []
    meta = R["meta"]
    L.append("# Encoding benchmark\n")
    L.append(f"Generated by `{meta['command']}` on {meta['date']}.\n")
    L.append(f"- Machine: {meta['cpu']}, {meta['cores']} cores available to this process, Python {meta['python']}; "
             f"shared with other work, so numbers carry noise. Every figure is the median of {meta['reps']} passes "
             f"(cold: of {meta['cold_reps']} fresh encoders); an encoder's warm passes run back to back after an "
             f"untimed one.")
    L.append(f"- Peers: tokenizers {meta['versions'].get('tokenizers', '—')}, sentencepiece "
             f"{meta['versions'].get('sentencepiece', '—')}; QuillStem built `{meta['build_type']}` in `{meta['build']}`.")
    L.append(f"- Vocabulary for encoding: {meta['vocab_source']} ({meta['vocab_size']:,} tokens), loaded into every "
             "encoder with the same tokens, scores and ids (examples/convert_to_hf_tokenizers.py, "
             "examples/convert_to_sentencepiece.py).")
    L.append(f"- Corpus: Debian's fortune-cookie packages, {meta['corpus_mb']:.1f} MB of distinct text in all "
             "(scripts/bench_corpus.sh, nothing repeated); each table below encodes the first "
             f"{meta['mb']:g} MB of one part, one cookie per text.")
    L.append("- Cold: a fresh encoder (for QuillStem a new FastTokenizer, trie or handle, so an empty word cache) "
             "and its first pass; warm: further passes with the same encoder. "
             "Token counts differ between tokenizers (different pre-tokenization), so compare MB/s.")
    L.append("- Ratios: MB/s of the row divided by the MB/s of the peer in the same threading mode "
             "(1 thread against 1 thread, all cores against all cores) and of the floor, warm cache.\n")
    for cname, ctitle in CORPORA:
        C = R["corpora"].get(cname)
        if not C:
            continue
        L.append(f"## {ctitle}: {C['bytes'] / 1e6:.2f} MB, {C['texts']:,} texts\n")
        if C.get("refused"):
            L.append(f"({C['refused']} text(s) of the sample left out for every encoder: the fused native "
                     "functions refuse them, as they contain control-token syntax after NFKC.)\n")
        L.append("| encoder | threads | cold MB/s | warm MB/s | warm tokens/s | vs tokenizers | vs sentencepiece "
                 "| vs floor | same ids as encode_ids |")
        L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        rows = C["rows"]

        def peer_rate(prefix, threads):
            for r in rows:
                if r["name"].startswith(prefix) and r["threads"] == threads:
                    return r["warm_mbs"]
            return None

        floor = next((r["warm_mbs"] for r in rows if r["name"] == "floor"), None)
        for r in rows:
            hf = peer_rate("hf_", r["threads"])
            sp = peer_rate("sp_", r["threads"])
            is_floor = r["name"] == "floor"
            L.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                r["label"], r["threads"], fmt_rate(r.get("cold_mbs")), fmt_rate(r["warm_mbs"]),
                f"{r['warm_tps'] / 1e6:.2f} M",
                "—" if r["name"].startswith("hf_") or is_floor or not hf else fmt_ratio(r["warm_mbs"] / hf),
                "—" if r["name"].startswith("sp_") or is_floor or not sp else fmt_ratio(r["warm_mbs"] / sp),
                "—" if is_floor or not floor else fmt_ratio(r["warm_mbs"] / floor),
                "—" if r.get("agree") is None else f"{r['agree'] * 100:.1f}%"))
        if "floor_note" in C:
            L.append("\n" + C["floor_note"])
        L.append("")
    if R.get("whole"):
        W = R["whole"]
        L.append(f"## Whole multilingual part, one pass and a second: {W['bytes'] / 1e6:.1f} MB, {W['texts']:,} texts\n")
        L.append("| encoder | threads | first pass MB/s | second pass MB/s | second pass vs sentencepiece |")
        L.append("|---|---|---:|---:|---:|")
        sp_rate = {r["threads"]: r["second_mbs"] for r in W["rows"] if r["name"].startswith("sp_")}
        for r in W["rows"]:
            sp = sp_rate.get(r["threads"])
            L.append("| {} | {} | {} | {} | {} |".format(
                LABELS.get(r["name"], r["name"]), r["threads"], fmt_rate(r["first_mbs"]), fmt_rate(r["second_mbs"]),
                "—" if r["name"].startswith("sp_") or not sp else fmt_ratio(r["second_mbs"] / sp)))
        L.append("\nA fresh encoder, then the same encoder again, one pass each. The part holds far more distinct "
                 "words than QuillStem's word cache keeps (100,000 entries, emptied when a new word arrives at that "
                 "size; each thread keeps copies of up to 131,072 words it meets again), so both passes decode many "
                 "words anew: this is the speed of a large, varied corpus, where the samples above show text whose "
                 "words the cache holds.\n")
    if R.get("scaling"):
        S = R["scaling"]
        L.append("## Parallel speed-up (warm, batch encoders, 1 thread against all threads)\n")
        L.append("| encoder | corpus | 1 thread MB/s | {} threads MB/s | speed-up |".format(R["meta"]["cores"]))
        L.append("|---|---|---:|---:|---:|")
        one, many = S.get("1", {}), S.get(str(R["meta"]["cores"]), {})
        for key in sorted(one):
            if key in many:
                name, cname = key.split("/")
                L.append(f"| {LABELS.get(name, name)} | {cname} | {fmt_rate(one[key])} | {fmt_rate(many[key])} | "
                         f"{many[key] / one[key]:.2f}× |")
        L.append("\nThreads set with QUILLSTEM_NUM_THREADS / RAYON_NUM_THREADS / num_threads in a child process; "
                 f"child processes at 1 and at all threads alternate, {meta['scaling_rounds']} of each, "
                 "and each figure is their median.\n")
    for key, title in (("load_default", "default"), ("load_32k", "32,000-token")):
        if R.get(key):
            src = R["meta"]["vocab_source"] if key == "load_default" else R["meta"]["vocab32_source"]
            L.append(f"## Vocabulary load time, {title} vocabulary ({src})\n")
            L.append("| loader | median time |")
            L.append("|---|---:|")
            for k, v in R[key].items():
                L.append(f"| {k} | {fmt_time(v)} |")
            L.append("")
    if R.get("adversarial"):
        A = R["adversarial"]
        names = [n for n in ADV_ENCODERS if any(k.startswith(n + "|") for k in A)]
        cases = [c for c in ["ordinary"] + list(adversarial_cases(1000).keys())]
        L.append("## Adversarial inputs: time per MB, relative to ordinary text\n")
        L.append("One text of about 1 MB per case, encoded once by a fresh encoder (median of "
                 f"{R['meta']['adv_reps']}); ordinary = 1 MB of the English corpus as one text. "
                 "Cells: seconds per MB (ratio to ordinary).\n")
        L.append("| case | " + " | ".join(LABELS[n] for n in names) + " |")
        L.append("|---|" + "---:|" * len(names))
        for c in cases:
            cells = []
            for n in names:
                m = A.get(f"{n}|{c}", {})
                base = A.get(f"{n}|ordinary", {})
                if "s" in m:
                    spm_ = m["s"] / (m["bytes"] / 1e6)
                    b = base["s"] / (base["bytes"] / 1e6) if "s" in base else None
                    cells.append(f"{spm_:.3f} s" + (f" ({spm_ / b:.1f}×)" if b else ""))
                elif "timeout" in m:
                    cells.append(f"> {m['timeout']} s (timed out)")
                else:
                    cells.append("failed: " + m.get("error", "?")[:60] if m else "—")
            L.append(f"| {c} | " + " | ".join(cells) + " |")
        L.append("")
    if R.get("targets"):
        L.append("## Targets\n")
        L.append("| target | measured | met |")
        L.append("|---|---|:-:|")
        for t in R["targets"]:
            L.append(f"| {t['target']} | {t['measured']} | {'yes' if t['met'] else ('no' if t['met'] is False else '—')} |")
        L.append("")
    L.append("![results](results.png)\n")
    return "\n".join(L)


LABELS = {
    "qs_encode_ids": "QuillStem encode_ids",
    "qs_encode_ids_batch": "QuillStem encode_ids_batch",
    "qs_native_ids_batch": "QuillStem native_ids_batch",
    "qs_c_encode": "QuillStem C quillstem_encode",
    "hf_encode": "tokenizers encode",
    "hf_encode_batch": "tokenizers encode_batch",
    "sp_encode": "sentencepiece encode",
    "sp_encode_threads": "sentencepiece encode (threads)",
    "floor": "floor (C++)",
}
ADV_ENCODERS = ["qs_encode_ids", "hf_encode", "sp_encode"]


def targets(R):
    out = []

    def row(cname, name):
        for r in R["corpora"].get(cname, {}).get("rows", []):
            if r["name"] == name:
                return r
        return None

    for cname, ctitle in CORPORA[:2]:
        ours = row(cname, "qs_encode_ids")
        peers = [r for r in (row(cname, "hf_encode"), row(cname, "sp_encode")) if r]
        if ours and peers:
            best = max(peers, key=lambda r: r["warm_mbs"])
            ratio = ours["warm_mbs"] / best["warm_mbs"]
            out.append({"target": f"{ctitle}: encode_ids warm ≥ 3× the faster peer (1 thread)",
                        "measured": f"{ratio:.2f}× {LABELS[best['name']]}", "met": ratio >= 3})
    ours, floor = row("english", "qs_encode_ids"), row("english", "floor")
    if ours and floor:
        ratio = floor["warm_mbs"] / ours["warm_mbs"]
        out.append({"target": "English: encode_ids warm within 3× of the floor",
                    "measured": f"floor is {ratio:.2f}× faster", "met": ratio <= 3})
    for cname, ctitle in CORPORA[:2]:
        b, hb = row(cname, "qs_encode_ids_batch"), row(cname, "hf_encode_batch")
        if b and hb:
            ratio = b["warm_mbs"] / hb["warm_mbs"]
            out.append({"target": f"{ctitle}: encode_ids_batch ≥ 3× tokenizers' batch encode",
                        "measured": f"{ratio:.2f}×", "met": ratio >= 3})
    S = R.get("scaling", {})
    one, many = S.get("1", {}), S.get(str(R["meta"]["cores"]), {})
    for cname, ctitle in CORPORA[:2]:
        k = f"qs_encode_ids_batch/{cname}"
        if k in one and k in many:
            sp = many[k] / one[k]
            out.append({"target": f"{ctitle}: encode_ids_batch parallel speed-up ≥ 1.7× on "
                                  f"{R['meta']['cores']} cores", "measured": f"{sp:.2f}×", "met": sp >= 1.7})
    A = R.get("adversarial", {})
    base = A.get("qs_encode_ids|ordinary", {})
    if "s" in base:
        worst, wcase = 0.0, None
        b = base["s"] / base["bytes"]
        for k, m in A.items():
            if k.startswith("qs_encode_ids|") and k != "qs_encode_ids|ordinary":
                r = (m["s"] / m["bytes"]) / b if "s" in m else float("inf")
                if r > worst:
                    worst, wcase = r, k.split("|")[1]
        out.append({"target": "adversarial time per MB ≤ 5× ordinary text (encode_ids)",
                    "measured": f"worst {worst:.1f}× ({wcase})", "met": worst <= 5})
    L = R.get("load_32k", {})
    ours = [v for k, v in L.items() if k.startswith("quillstem_create") or k.startswith("FastTokenizer")]
    peers = [v for k, v in L.items() if k.startswith("tokenizers") or k.startswith("sentencepiece")]
    if ours and peers:
        out.append({"target": "32k vocabulary load faster than both peers",
                    "measured": f"ours {fmt_time(max(ours))} (slowest of quillstem_create, FastTokenizer) vs peers' "
                                f"fastest {fmt_time(min(peers))}", "met": max(ours) < min(peers)})
    return out


def chart(R, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, axes = plt.subplots(1, 3, figsize=(17, 6.2), gridspec_kw={"width_ratios": [3.2, 1.3, 1.6]})
    ax = axes[0]
    names = [n for n in LABELS if any(r["name"] == n for C in R["corpora"].values() for r in C["rows"])]
    colors = {"qs_encode_ids": "#1f5fbf", "qs_encode_ids_batch": "#5b8fe0", "qs_native_ids_batch": "#9dbcf0",
              "qs_c_encode": "#173f7a", "hf_encode": "#e0802b", "hf_encode_batch": "#f2b77c",
              "sp_encode": "#3c9a4a", "sp_encode_threads": "#93cf9b", "floor": "#888888"}
    groups = [c for c, _ in CORPORA if c in R["corpora"]]
    width = 0.8 / max(1, len(names))
    for i, n in enumerate(names):
        xs, ys = [], []
        for g, cname in enumerate(groups):
            r = next((r for r in R["corpora"][cname]["rows"] if r["name"] == n), None)
            if r:
                xs.append(g + (i - (len(names) - 1) / 2) * width)
                ys.append(r["warm_mbs"])
        bars = ax.bar(xs, ys, width * 0.95, label=LABELS[n], color=colors.get(n))
        for b, y in zip(bars, ys):
            ax.text(b.get_x() + b.get_width() / 2, y * 1.04, f"{y:.0f}" if y >= 10 else f"{y:.1f}",
                    ha="center", va="bottom", fontsize=7, rotation=90)
    ax.set_yscale("log")
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([dict(CORPORA)[g] for g in groups])
    ax.set_ylabel("MB/s, warm cache (log scale)")
    ax.set_title("Encoding throughput")
    ax.legend(fontsize=8, loc="upper right", ncol=2)
    ax.set_ylim(top=ax.get_ylim()[1] * 4)
    ax.grid(axis="y", which="both", alpha=0.25)

    ax = axes[1]
    items = []
    for key, title in (("load_default", "default"), ("load_32k", "32k")):
        for k, v in R.get(key, {}).items():
            items.append((f"{k.split(' (')[0].replace('SentencePieceProcessor', 'SPP')} [{title}]", v * 1e3))
    if items:
        ax.barh([i[0] for i in items], [i[1] for i in items],
                color=["#1f5fbf" if ("quillstem" in i[0] or "FastTokenizer" in i[0]) else "#bbbbbb" for i in items])
        ax.invert_yaxis()
        ax.tick_params(axis="y", labelsize=7)
        ax.set_xlabel("ms")
        for j, it in enumerate(items):
            ax.text(it[1], j, f" {it[1]:.1f}", va="center", fontsize=7)
        ax.set_xlim(right=max(i[1] for i in items) * 1.2)
    ax.set_title("Vocabulary load time")

    ax = axes[2]
    A = R.get("adversarial", {})
    cases = list(adversarial_cases(1000).keys())
    anames = [n for n in ADV_ENCODERS if f"{n}|ordinary" in A and "s" in A[f"{n}|ordinary"]]
    w = 0.8 / max(1, len(anames))
    for i, n in enumerate(anames):
        b = A[f"{n}|ordinary"]
        base = b["s"] / b["bytes"]
        ys = [(A[f"{n}|{c}"]["s"] / A[f"{n}|{c}"]["bytes"]) / base if "s" in A.get(f"{n}|{c}", {}) else 0
              for c in cases]
        ax.barh([j + (i - (len(anames) - 1) / 2) * w for j in range(len(cases))], ys, w * 0.95,
                label=LABELS[n], color=colors.get(n))
    ax.axvline(5, color="red", ls="--", lw=1)
    ax.set_yticks(range(len(cases)))
    ax.set_yticklabels(cases, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}×"))
    ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=(1.0, 3.0)))
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())  # labelled minor ticks overlap
    ax.set_xlabel("time per MB ÷ ordinary text (log; red: 5×)")
    ax.set_title("Adversarial inputs")
    if anames:
        ax.legend(fontsize=7, loc="lower right")
    fig.suptitle(f"QuillStem vs peers — {R['meta']['vocab_source'].split(' (')[0]} vocabulary, "
                 f"{R['meta']['cores']} cores, median of {R['meta']['reps']}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description="QuillStem encoding benchmark against peer tokenizers")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "corpus"))
    ap.add_argument("--mb", type=float, default=2.0, help="megabytes of each corpus part to encode")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--cold-reps", type=int, default=3)
    ap.add_argument("--adv-reps", type=int, default=3)
    ap.add_argument("--scaling-rounds", type=int, default=5,
                    help="child processes at each thread count for the speed-up table (a shared "
                         "machine's load varies more between processes than within one)")
    ap.add_argument("--adv-timeout", type=float, default=240)
    ap.add_argument("--train-mb", type=float, default=4.0, help="text for training the 32k vocabulary")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--standin", action="store_true", help="use stand-in vocabularies even if real ones exist")
    ap.add_argument("--skip", default="", help="comma list of sections to skip: "
                                               "encode,floor,whole,scaling,load,adversarial")
    ap.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--chart", default=os.path.join(HERE, "results.png"))
    ap.add_argument("--json", default=None)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--encoder", help=argparse.SUPPRESS)
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--vocab", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.worker == "adversarial":
        return adversarial_worker(args)
    if args.worker == "scaling":
        return scaling_worker(args)
    skip = set(filter(None, args.skip.split(",")))
    if not os.path.exists(os.path.join(args.corpus, "manifest.json")):
        sys.exit(f"no corpus in {args.corpus}: run scripts/bench_corpus.sh first")
    os.makedirs(args.build, exist_ok=True)

    vpath, vsource = default_vocab_path(args)
    vocab = common.load_vocab(vpath)
    with open(vpath, "rb") as f:
        json_bytes = f.read()
    core = load_core(args.build)
    clib = None
    libpath = os.path.join(args.build, "libquillstem.so")
    if os.path.exists(libpath):
        clib = CLib(libpath)
    else:
        log(f"no {libpath}")
    encs = quillstem_encoders(core, clib, vocab, json_bytes) + peer_encoders(vocab, args.threads)
    with open(os.path.join(args.corpus, "manifest.json")) as f:
        manifest = json.load(f)
    build_type = "?"
    cache = os.path.join(args.build, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
    cpu = platform.processor() or "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {}
    for mod in ("tokenizers", "sentencepiece"):
        try:
            versions[mod] = __import__(mod).__version__
        except ImportError:
            pass
    R = {"meta": {"command": "python bench/run.py " + " ".join(sys.argv[1:]), "date": time.strftime("%Y-%m-%d %H:%M"),
                  "cpu": cpu, "cores": args.threads, "python": platform.python_version(), "reps": args.reps,
                  "cold_reps": args.cold_reps, "adv_reps": args.adv_reps, "scaling_rounds": args.scaling_rounds,
                  "versions": versions,
                  "build": os.path.relpath(args.build, ROOT), "build_type": build_type, "vocab_source": vsource,
                  "vocab_size": len(vocab), "mb": args.mb, "corpus_mb": manifest["multilingual"]["bytes"] / 1e6},
         "corpora": {}}

    ref_name = "qs_encode_ids"
    for cname, ctitle in CORPORA if "encode" not in skip else []:
        texts = common.take_mb(common.read_records(os.path.join(args.corpus, cname + ".txt")), args.mb)
        refused = len(texts)
        texts = [t for t in texts if native_gate_ok(t)]
        refused -= len(texts)
        btexts = [t.encode("utf-8") for t in texts]
        nbytes = sum(map(len, btexts))
        rows, ref_ids = [], None
        log(f"== {ctitle}: {nbytes / 1e6:.2f} MB, {len(texts)} texts")
        runs, cold, ids_of = {}, {}, {}
        for enc in encs:
            data = btexts if enc.data == "bytes" else texts
            try:
                cold[enc.name], state = measure_cold(enc, data, args.cold_reps)
                ids_of[enc.name] = enc.ids(enc.make(), data)
            except (ValueError, RuntimeError) as e:
                log(f"  {enc.name}: failed: {e}")
                continue
            runs[enc.name] = (enc, state, data)
        warm, tokens = measure_warm(runs, args.reps)
        ref_ids = ids_of.get(ref_name)
        for name, (enc, _, data) in runs.items():
            m = {"cold_s": median(cold[name]), "warm_s": median(warm[name]), "cold_all": cold[name],
                 "warm_all": warm[name], "tokens": tokens[name], "bytes": nbytes, "texts": len(data)}
            row = {"name": enc.name, "label": LABELS.get(enc.name, enc.label), "threads": enc.threads,
                   "cold_mbs": nbytes / m["cold_s"] / 1e6, "warm_mbs": nbytes / m["warm_s"] / 1e6,
                   "warm_tps": m["tokens"] / m["warm_s"], "tokens": m["tokens"], "raw": m,
                   "agree": agreement(ref_ids, ids_of[name]) if ref_ids is not None else None}
            rows.append(row)
            log(f"  {enc.name:22} cold {row['cold_mbs']:8.2f} MB/s  warm {row['warm_mbs']:8.2f} MB/s  "
                f"{row['warm_tps'] / 1e6:6.2f} Mtok/s  agree {row['agree']}")
        C = {"bytes": nbytes, "texts": len(texts), "rows": rows, "refused": refused}
        if cname == "english" and "floor" not in skip:
            ref = next((e for e in encs if e.name == ref_name), None) or next(
                (e for e in encs if e.name == "hf_encode"), None)
            if ref is not None:
                st = ref.make()
                fm, fids = run_floor(args, texts, ref, lambda words: ref.ids(st, words))
                row = {"name": "floor", "label": LABELS["floor"], "threads": "1",
                       "cold_mbs": None, "warm_mbs": nbytes / fm["warm_s"] / 1e6,
                       "warm_tps": fm["tokens"] / fm["warm_s"], "tokens": fm["tokens"], "raw": fm,
                       "agree": agreement(ref_ids, fids) if ref_ids is not None else None}
                rows.append(row)
                C["floor_note"] = (
                    f"Floor: bench/floor.cpp (g++ -O2), one scan splitting at the pre-tokenizer's word boundaries "
                    f"(ASCII rules, bytes above 0x7F as letters) and one hash probe per word into a table of "
                    f"{fm['distinct_words']:,} words precomputed with {LABELS[ref.name]}; {fm['misses']:,} words "
                    f"missed. Its ids equal encode_ids' for the share of texts shown; the rest differ where the "
                    f"ASCII rules split non-ASCII text differently.")
                log(f"  floor                  warm {row['warm_mbs']:8.2f} MB/s  agree {row['agree']}")
        R["corpora"][cname] = C

    if "whole" not in skip:
        log("== whole multilingual corpus")
        R["whole"] = run_whole(args, encs)
    if "scaling" not in skip:
        log("== parallel speed-up")
        R["scaling"] = {str(k): v for k, v in run_scaling(args, vpath).items()}
    if "load" not in skip:
        log("== load times")
        R["load_default"] = load_times(core, clib, vpath, max(args.reps, 7))
        p32, R["meta"]["vocab32_source"] = vocab_32k_path(args)
        R["load_32k"] = load_times(core, clib, p32, max(args.reps, 7))
        for k in ("load_default", "load_32k"):
            for name, v in R[k].items():
                log(f"  {k:12} {name:50} {v * 1e3:8.2f} ms")
    if "adversarial" not in skip:
        log("== adversarial")
        names = [n for n in ADV_ENCODERS if any(e.name == n for e in encs)]
        R["adversarial"] = {f"{k[0]}|{k[1]}": v for k, v in run_adversarial(args, vpath, names).items()}
    R["targets"] = targets(R)

    report = build_report(R)
    kept = ""
    if os.path.exists(args.results):
        old = open(args.results, encoding="utf-8").read()
        if GENERATED_END in old:
            kept = old.split(GENERATED_END, 1)[1]
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(report + "\n" + GENERATED_END + kept)
    print(report)
    if R["corpora"]:
        chart(R, args.chart)
    jpath = args.json or os.path.join(args.build, "results.json")
    with open(jpath, "w") as f:
        json.dump(R, f, indent=1, default=str)
    log(f"wrote {args.results}, {args.chart}, {jpath}")


if __name__ == "__main__":
    main()
