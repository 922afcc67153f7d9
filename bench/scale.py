#!/usr/bin/env python3
"""Encoding speed at scale: a large varied corpus and the fortune corpus as
documents of realistic length, cold and warm, one thread and all cores, with
the resident memory each tokenizer adds, beside the peers run as their users
run them.

Corpora
  large     build/corpus_large (scripts/bench_large_corpus.sh): 120 MB of 4-12 KB
            documents, real text in many scripts plus word-list sentences,
            millions of distinct words;
  fortunes  build/corpus/multilingual.txt (scripts/bench_corpus.sh), every
            cookie, packed into 8 KB documents.

Every configuration runs in a fresh child process: load the tokenizer, one
pass over the documents (cold), a second pass (warm); the child's resident
memory is read before loading and after each pass. The passes:
  1 thread   one call per document: FastTokenizer.encode_ids, quillstem_encode
             through ctypes, SentencePieceProcessor.encode, Tokenizer.encode;
  all cores  one call per batch of --batch documents: encode_ids_batch,
             encode_ids_buffer, SentencePieceProcessor.encode(num_threads=N),
             Tokenizer.encode_batch.

Every tokenizer learns its vocabulary from the same sample of the corpus
(every k-th document, about --train-mb MB, one line a sentence), as its users
would: SentencePiece a unigram model (--vocab-size pieces, byte fallback, its
default nmt_nfkc normalizer with the dummy prefix), QuillStem a vocabulary of
the same size from its own trainer (`quillstem-tools train`), and `tokenizers`
serves SentencePiece's pieces and scores as a Unigram model behind NFKC and a
Metaspace pre-tokenizer (the way SentencePiece models are loaded into
`tokenizers`). Table 1 ("as users run them") has QuillStem with its own
vocabulary; table 2 has QuillStem with SentencePiece's (the same pieces,
scores and ids). The trained models are cached under --work (build/scale), so
a rerun trains nothing.

The memory bound: one FastTokenizer encodes --bound-words synthetic distinct
words (10^7; Latin, Cyrillic and Greek letters, 1,000 words a document), on
one thread (encode_ids) and on all cores (encode_ids_batch), then the worst
case on all cores (150,000 words of 1 KB that fall back to byte tokens
entirely), each in a fresh process; the resident memory it added (after the
pass, and at its peak) is compared with the bound the README states
(Guarantees, Memory): about 725 MB for a full word cache in the worst case
plus about 34 MB per encoding thread. The run prints whether it holds.

    python bench/scale.py [--build build/bench] [--quick] [--mb 120] [--fortune-mb 20]
                          [--corpora large,fortunes] [--rounds 1] [--bound-words 10000000]

--quick: the first 20 MB of the large corpus, 5 MB of the fortunes,
`tokenizers` on 5 MB, the bound check with 10^6 words (the same cached models).

Writes bench/SCALE_RESULTS.md (and --json if given).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import hashlib
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEED = 20240917
perf = time.perf_counter


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# documents


def large_documents(path: str, mb: float | None) -> list[str]:
    with open(os.path.join(path, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    limit = int(mb * 1_000_000) if mb else None
    docs, size = [], 0
    for name in manifest["files"]:
        with open(os.path.join(path, name), encoding="utf-8") as f:
            for line in f:
                if limit is not None and size >= limit:
                    return docs
                text = json.loads(line)["text"]
                docs.append(text)
                size += len(text.encode("utf-8"))
    return docs


def fortune_documents(path: str, mb: float | None, doc_bytes: int = 8192) -> list[str]:
    """Consecutive cookies of multilingual.txt joined by a newline into
    documents of at least `doc_bytes` bytes."""
    with open(os.path.join(path, "multilingual.txt"), encoding="utf-8") as f:
        cookies = [c for c in f.read().split("\n%\n") if c]
    limit = int(mb * 1_000_000) if mb else None
    docs, cur, cur_size, size = [], [], 0, 0
    for c in cookies:
        cur.append(c)
        cur_size += len(c.encode("utf-8")) + 1
        if cur_size >= doc_bytes:
            docs.append("\n".join(cur))
            size += cur_size
            cur, cur_size = [], 0
            if limit is not None and size >= limit:
                return docs
    if cur:
        docs.append("\n".join(cur))
    return docs


def documents(args, corpus: str, cap_mb: float | None = None, whole: bool = False) -> list[str]:
    """The corpus's documents, cut to --mb / --fortune-mb (unless whole) and to `cap_mb`."""
    mb = None if whole else args.mb if corpus == "large" else args.fortune_mb
    if cap_mb is not None:
        mb = min(mb, cap_mb) if mb else cap_mb
    if corpus == "large":
        return large_documents(args.large, mb)
    return fortune_documents(args.fortunes, mb)


# --------------------------------------------------------------------------
# vocabularies


def training_sample(args, corpus: str) -> tuple[str, str]:
    """The text every trainer learns from: every k-th document of the whole
    corpus (whatever --mb cuts for the passes), about --train-mb MB, one line
    a sentence; written once to --work. Returns (path, hash of the text)."""
    docs = documents(args, corpus, whole=True)
    total = sum(len(d.encode("utf-8")) for d in docs)
    step = max(1, round(total / (args.train_mb * 1_000_000)))
    lines = [ln for d in docs[::step] for ln in d.split("\n") if ln.strip()]
    del docs
    sample = "\n".join(lines) + "\n"
    key = hashlib.sha256(sample.encode("utf-8")).hexdigest()[:12]
    os.makedirs(args.work, exist_ok=True)
    path = os.path.join(args.work, f"sample_{corpus}_{key}.txt")
    if not os.path.exists(path):
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(sample)
        os.replace(path + ".tmp", path)
    return path, key


def options_key(sample_key: str, options: dict) -> str:
    return hashlib.sha256((sample_key + json.dumps(options, sort_keys=True)).encode("utf-8")).hexdigest()[:12]


def training_seconds(model_path: str, seconds: float | None = None) -> str:
    """How long training the cached model took: recorded beside it when it
    was trained (seconds given), read back on later runs."""
    path = model_path + ".seconds"
    if seconds is not None:
        with open(path, "w") as f:
            f.write(f"{seconds:.0f}\n")
    try:
        with open(path) as f:
            return f"trained in {int(f.read())} s"
    except (OSError, ValueError):
        return "training time not recorded"


def train_sentencepiece(args, corpus: str, sample: str, sample_key: str) -> str:
    """A unigram model SentencePiece trains on the sample; cached by the
    sample's hash and the options."""
    import sentencepiece as spm

    options = dict(model_type="unigram", vocab_size=args.vocab_size, byte_fallback=True,
                   character_coverage=0.9995, unk_piece="<|unk|>", bos_id=-1, eos_id=-1,
                   input_sentence_size=2_000_000, shuffle_input_sentence=True, num_threads=args.threads,
                   max_sentence_length=16384, minloglevel=2)
    prefix = os.path.join(args.work, f"sp_{corpus}_{args.vocab_size}_{options_key(sample_key, options)}")
    if not os.path.exists(prefix + ".model"):
        log(f"training SentencePiece ({args.vocab_size} unigram pieces) on {os.path.getsize(sample) / 1e6:.1f} MB "
            f"of the {corpus} corpus")
        spm.set_random_generator_seed(SEED)
        t0 = perf()
        spm.SentencePieceTrainer.train(input=sample, model_prefix=prefix + ".tmp", **options)
        os.replace(prefix + ".tmp.model", prefix + ".model")
        os.replace(prefix + ".tmp.vocab", prefix + ".vocab")
        log(f"  {training_seconds(prefix + '.model', perf() - t0)}")
    return prefix + ".model"


def train_quillstem(args, corpus: str, sample: str, sample_key: str) -> tuple[str | None, str]:
    """A vocabulary of --vocab-size tokens (the 257 reserved ones included)
    from QuillStem's own trainer on the sample, cached like SentencePiece's
    model. Returns (path, how it was made) or (None, why not)."""
    options = ["--split", "line", "--size", str(args.vocab_size), "--seed-size", "100000",
               "--max-piece-length", "16", "--character-coverage", "0.9995", "--em-iterations", "2",
               "--shrink", "0.75"]
    path = os.path.join(args.work, f"qs_{corpus}_{args.vocab_size}_{options_key(sample_key, {'o': options})}.json")
    how = f"`quillstem-tools train {' '.join(options)}` (`{os.path.relpath(path, ROOT)}`)"
    if os.path.exists(path):
        return path, f"{how}, {training_seconds(path)}"
    if args.qs_train_timeout <= 0:
        return None, "its own trainer was not run (--qs-train-timeout 0)"
    log(f"training QuillStem ({args.vocab_size} tokens) on {os.path.getsize(sample) / 1e6:.1f} MB "
        f"of the {corpus} corpus")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.build, os.path.join(ROOT, "python")]))
    cmd = [sys.executable, "-m", "quillstem_tools", "train", sample, "--output", path + ".tmp.json",
           "--jobs", str(args.threads), "--quiet", *options]
    t0 = perf()
    try:
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=args.qs_train_timeout)
    except subprocess.TimeoutExpired:
        return None, f"its own trainer did not finish within {args.qs_train_timeout:g} s"
    if r.returncode != 0:
        log(f"  QuillStem training failed ({r.returncode}): {r.stderr.strip()[-600:]}")
        last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else f"exit status {r.returncode}"
        return None, f"its own trainer failed ({last})"
    os.replace(path + ".tmp.json", path)
    took = training_seconds(path, perf() - t0)
    log(f"  {took}")
    return path, f"{how}, {took}"


def sentencepiece_vocab(model_path: str) -> list[tuple[str, float, int]]:
    """The model's pieces as (token, score, id), every piece with its own id."""
    from sentencepiece import sentencepiece_model_pb2 as pb

    m = pb.ModelProto()
    with open(model_path, "rb") as f:
        m.ParseFromString(f.read())
    return [(p.piece, float(p.score), i) for i, p in enumerate(m.pieces)]


# --------------------------------------------------------------------------
# the configurations, run in child processes


class Config:
    def __init__(self, key, label, who, threads, vocab):
        self.key, self.label, self.who, self.threads, self.vocab = key, label, who, threads, vocab


OURS = [
    ("qs_ids", "QuillStem encode_ids", "1"),
    ("qs_c", "QuillStem quillstem_encode (ctypes)", "1"),
    ("qs_batch", "QuillStem encode_ids_batch", "all"),
    ("qs_buffer", "QuillStem encode_ids_buffer", "all"),
]
PEERS = [
    ("sp_1", "SentencePiece encode", "1"),
    ("sp_all", "SentencePiece encode(num_threads=N)", "all"),
    ("hf_1", "tokenizers encode", "1"),
    ("hf_all", "tokenizers encode_batch", "all"),
]


def release_free_memory() -> None:
    """Hands the allocator's free pages back, so that memory freed before a
    measurement (the corpus's text before its conversion to bytes, the last
    pass's output) is neither counted nor silently reused by the tokenizer."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def cache_utf8(docs: list[str]) -> None:
    """Makes CPython attach each text's UTF-8 form to the str object now, as
    every encoder here does on its first call (PyUnicode_AsUTF8AndSize): that
    copy of the corpus is the caller's memory, not the tokenizer's."""
    f = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    f.argtypes, f.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_void_p
    for d in docs:
        f(d, None)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss() -> bool:
    """Starts the peak resident memory (VmHWM) afresh from now; False where
    the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def make_encoder(args, job):
    """(state, run): run(state, docs) encodes every document and returns the
    token count; nothing of the output is kept."""
    key, batch, threads = job["key"], job["batch"], job["threads"]
    batches = lambda docs: (docs[i:i + batch] for i in range(0, len(docs), batch))  # noqa: E731
    if key.startswith("qs_"):
        sys.path.insert(0, args.build)
        import quillstem_core as core

        with open(job["vocab_path"], "rb") as f:
            json_bytes = f.read()
        if key == "qs_c":
            lib = ctypes.CDLL(os.path.join(args.build, "libquillstem.so"))
            lib.quillstem_create.argtypes = [ctypes.c_char_p]
            lib.quillstem_create.restype = ctypes.c_void_p
            ids_t = ctypes.POINTER(ctypes.c_uint32)
            lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                             ctypes.POINTER(ids_t), ctypes.POINTER(ctypes.c_size_t)]
            lib.quillstem_encode.restype = ctypes.c_int32
            lib.quillstem_free_tokens.argtypes = [ids_t, ctypes.c_size_t]
            lib.quillstem_free_tokens.restype = None
            h = lib.quillstem_create(json_bytes)
            if not h:
                raise RuntimeError("quillstem_create returned NULL")

            def run_c(h, docs):
                enc, free = lib.quillstem_encode, lib.quillstem_free_tokens
                out, count = ids_t(), ctypes.c_size_t()
                po, pc = ctypes.byref(out), ctypes.byref(count)
                total = 0
                for t in docs:
                    if enc(h, t, len(t), po, pc) != 0:
                        raise RuntimeError("quillstem_encode failed")
                    total += count.value
                    free(out, count.value)
                return total

            return h, run_c
        vocab = [tuple(e) for e in json.loads(json_bytes)]
        tok = core.FastTokenizer(vocab)
        if key == "qs_ids":
            return tok, lambda tok, docs: sum(len(tok.encode_ids(t)) for t in docs)
        if key == "qs_batch":
            return tok, lambda tok, docs: sum(sum(map(len, tok.encode_ids_batch(b))) for b in batches(docs))
        if key == "qs_buffer":
            return tok, lambda tok, docs: sum(len(tok.encode_ids_buffer(b)[0]) for b in batches(docs))
    if key.startswith("sp_"):
        import sentencepiece as spm

        sp = spm.SentencePieceProcessor(model_file=job["model"])
        if key == "sp_1":
            return sp, lambda sp, docs: sum(len(sp.encode(t)) for t in docs)
        return sp, lambda sp, docs: sum(sum(map(len, sp.encode(b, num_threads=threads))) for b in batches(docs))
    if key.startswith("hf_"):
        from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers

        vocab = sentencepiece_vocab(job["model"])
        unk = next(i for t, _, i in vocab if t == "<|unk|>")
        tok = Tokenizer(models.Unigram([(t, s) for t, s, _ in vocab], unk_id=unk, byte_fallback=True))
        tok.normalizer = normalizers.NFKC()
        tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="\u2581", prepend_scheme="always")
        tok.decoder = decoders.Metaspace(replacement="\u2581", prepend_scheme="always")
        if key == "hf_1":
            return tok, lambda tok, docs: sum(len(tok.encode(t, add_special_tokens=False).ids) for t in docs)
        return tok, lambda tok, docs: sum(len(e.ids) for b in batches(docs)
                                          for e in tok.encode_batch(b, add_special_tokens=False))
    raise ValueError(f"unknown configuration {key}")


# The alphabets of the synthetic words: disjoint, so words of different
# alphabets never coincide.
ALPHABETS = ["abcdefghijklmnopqrstuvwxyz",
             "абвгдежзийклмнопрстуфхцчшщъыьэюя",
             "αβγδεζηθικλμνξοπρστυφχψω"]
WORDS_PER_DOCUMENT = 1000
README_CACHE_BOUND_MB = 725  # README, Guarantees, Memory: a full word cache, worst case
README_THREAD_BOUND_MB = 34  # the same: each encoding thread's copies
EXTENSION_B = [chr(c) for c in range(0x20000, 0x2A6D0)]
HOSTILE_WORDS = 150_000  # the cache holds 100,000 words: it fills, is emptied and half fills again


def synthetic_documents(start: int, count: int) -> list[str]:
    """Documents of WORDS_PER_DOCUMENT words, words start .. start + count - 1:
    word i is the number i // 3, scrambled by a multiplier prime to every
    base, written with four pairs of letters of alphabet i % 3. Distinct
    words, 8 letters each."""
    pairs = [[a + b for a in alphabet for b in alphabet] for alphabet in ALPHABETS]
    docs, words = [], []
    for i in range(start, start + count):
        p = pairs[i % 3]
        k = len(p)
        n = (i // 3 * 2_654_435_761) % (k ** 4)
        words.append(p[n % k] + p[n // k % k] + p[n // k // k % k] + p[n // k // k // k])
        if len(words) == WORDS_PER_DOCUMENT:
            docs.append(" ".join(words))
            words = []
    if words:
        docs.append(" ".join(words))
    return docs


def hostile_documents(start: int, count: int) -> list[str]:
    """Texts of one word each, 255 CJK Extension B characters (1,020 bytes):
    every character falls back to four byte tokens, the worst case a cached
    word can be (words start .. start + count - 1, each drawn afresh)."""
    rng = random.Random(SEED + start)
    return ["".join(rng.choices(EXTENSION_B, k=255)) for _ in range(count)]


def bound_child(args, job) -> None:
    """One tokenizer encodes `words` distinct words in slices of documents
    made just before each call (their memory is the caller's, released before
    the reading); the resident memory it added is compared with the bound."""
    sys.path.insert(0, args.build)
    import quillstem_core as core

    threads = job["threads"]
    with open(job["vocab_path"], "rb") as f:
        vocab = [tuple(e) for e in json.loads(f.read())]
    release_free_memory()
    rss0 = rss_bytes()
    peak_reset = reset_peak_rss()
    tok = core.FastTokenizer(vocab)
    del vocab
    release_free_memory()
    rss_loaded = rss_bytes()
    encode_s, nbytes, tokens = 0.0, 0, 0
    hostile = job["form"] == "hostile"
    make, slice_words = ((hostile_documents, job["batch"]) if hostile
                         else (synthetic_documents, WORDS_PER_DOCUMENT * job["batch"]))
    for start in range(0, job["words"], slice_words):
        docs = make(start, min(slice_words, job["words"] - start))
        cache_utf8(docs)
        nbytes += sum(len(d.encode("utf-8")) for d in docs)
        t0 = perf()
        if threads == 1:
            tokens += sum(len(tok.encode_ids(d)) for d in docs)
        else:
            tokens += sum(map(len, tok.encode_ids_batch(docs)))
        encode_s += perf() - t0
        del docs
    release_free_memory()
    added = rss_bytes() - rss0
    # The peak also counts the slice of documents being encoded and its
    # results (a few MB): an upper estimate of the tokenizer's own peak.
    peak = peak_rss_bytes() - rss0 if peak_reset else None
    bound = (README_CACHE_BOUND_MB + README_THREAD_BOUND_MB * threads) * 1e6
    print(json.dumps({"words": job["words"], "bytes": nbytes, "tokens": tokens, "encode_s": encode_s,
                      "threads": threads, "rss_loaded": rss_loaded - rss0, "rss_added": added, "rss_peak": peak,
                      "bound": bound, "holds": max(added, peak or 0) <= bound,
                      "load_avg_before": os.getloadavg()[0]}))


def child(args) -> None:
    job = json.loads(args.child)
    if job["key"] == "bound":
        bound_child(args, job)
        return
    docs = documents(args, job["corpus"], job.get("cap_mb"))
    if job["key"] == "qs_c":
        docs = [d.encode("utf-8") for d in docs]
    else:
        cache_utf8(docs)
    nbytes = sum(len(d) if isinstance(d, bytes) else len(d.encode("utf-8")) for d in docs)
    release_free_memory()
    rss0 = rss_bytes()
    t0 = perf()
    state, run = make_encoder(args, job)
    load_s = perf() - t0
    release_free_memory()
    rss_loaded = rss_bytes()
    out = {"bytes": nbytes, "documents": len(docs), "load_s": load_s, "rss_loaded": rss_loaded - rss0,
           "load_avg_before": os.getloadavg()[0]}
    for name in ("cold", "warm"):
        gc.collect()
        t0 = perf()
        tokens = run(state, docs)
        out[f"{name}_s"] = perf() - t0
        release_free_memory()
        out[f"rss_{name}"] = rss_bytes() - rss0
        out["tokens"] = tokens
    out["load_avg_after"] = os.getloadavg()[0]
    print(json.dumps(out))


def run_order(configs, only) -> list:
    """Each configuration once, ours and the peers alternating, so that a
    shared machine's drifting load falls on both alike (later rounds run the
    order backwards for the same reason)."""
    unique, seen = [], set()
    for c in configs:
        if c.key not in seen and (not only or c.key in only):
            seen.add(c.key)
            unique.append(c)
    ours = [c for c in unique if c.who == "ours"]
    peers = [c for c in unique if c.who == "peer"]
    out = []
    while ours or peers:
        if ours:
            out.append(ours.pop(0))
        if peers:
            out.append(peers.pop(0))
    return out


def median_result(results: list[dict]) -> dict:
    """Per field, the median over the rounds (times and memory alike)."""
    out = dict(results[0])
    for k, v in results[0].items():
        if isinstance(v, (int, float)):
            out[k] = statistics.median(r[k] for r in results)
    out["rounds"] = len(results)
    return out


def run_child(args, job) -> dict | None:
    env = dict(os.environ)
    if job["key"] == "hf_1":
        env["RAYON_NUM_THREADS"] = "1"
    elif job["key"] == "hf_all":
        env["RAYON_NUM_THREADS"] = str(job["threads"])
    env.pop("TOKENIZERS_PARALLELISM", None)
    env["QUILLSTEM_NUM_THREADS"] = str(job["threads"])  # the pool of "all cores" is --threads
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(job), "--build", args.build,
           "--large", args.large, "--fortunes", args.fortunes]
    if args.mb:
        cmd += ["--mb", str(args.mb)]
    if args.fortune_mb:
        cmd += ["--fortune-mb", str(args.fortune_mb)]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=args.timeout)
    if r.returncode != 0:
        log(f"  {job['key']} failed ({r.returncode}): {r.stderr.strip()[-600:]}")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# report


def mbps(res, name):
    return res["bytes"] / res[f"{name}_s"] / 1e6


def fmt_mb(x):
    return f"{x:.1f}" if x == x else "—"


def fmt_ratio(x):
    return f"{x:.2f}×" if x == x else "—"


def fmt_mem(b):
    return f"{b / 1e6:+.0f}"


def table(R, corpus, configs, threads) -> list[str]:
    rows = R["runs"][corpus]
    ref = rows.get("sp_1")
    ref_cold = mbps(ref, "cold") if ref else float("nan")
    ref_warm = mbps(ref, "warm") if ref else float("nan")
    out = [f"| encoder | threads | cold MB/s | warm MB/s | cold vs SP 1 thread | warm vs SP 1 thread | "
           f"tokens/KB | RSS after load / cold / warm (MB) |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for c in configs:
        res = rows.get(c.key)
        if res is None:
            continue
        cold, warm = mbps(res, "cold"), mbps(res, "warm")
        th = "1" if c.threads == "1" else str(threads)
        label = c.label + (f" (first {res['bytes'] / 1e6:.0f} MB)" if res["bytes"] < 0.99 * R["bytes"][corpus] else "")
        out.append(f"| {label} | {th} | {fmt_mb(cold)} | {fmt_mb(warm)} | {fmt_ratio(cold / ref_cold)} | "
                   f"{fmt_ratio(warm / ref_warm)} | {res['tokens'] / res['bytes'] * 1000:.0f} | "
                   f"{fmt_mem(res['rss_loaded'])} / {fmt_mem(res['rss_cold'])} / {fmt_mem(res['rss_warm'])} |")
    return out


def derived(R, corpus, suffix) -> list[str]:
    """The figures the goals are stated in, for one vocabulary."""
    rows = R["runs"][corpus]
    g = lambda k: rows.get(k + suffix) if k.startswith("qs") else rows.get(k)  # noqa: E731
    ids, batch, c, sp1, spn = g("qs_ids"), g("qs_batch"), g("qs_c"), g("sp_1"), g("sp_all")
    lines = []
    if ids and sp1:
        lines.append(f"encode_ids vs SentencePiece, 1 thread: cold {mbps(ids, 'cold') / mbps(sp1, 'cold'):.2f}×, "
                     f"warm {mbps(ids, 'warm') / mbps(sp1, 'warm'):.2f}×")
    if batch and ids:
        lines.append(f"encode_ids_batch vs encode_ids (all cores over one): "
                     f"cold {mbps(batch, 'cold') / mbps(ids, 'cold'):.2f}×, "
                     f"warm {mbps(batch, 'warm') / mbps(ids, 'warm'):.2f}×")
    if batch and spn:
        lines.append(f"encode_ids_batch vs SentencePiece with all its threads: "
                     f"cold {mbps(batch, 'cold') / mbps(spn, 'cold'):.2f}×, "
                     f"warm {mbps(batch, 'warm') / mbps(spn, 'warm'):.2f}×")
    if c and ids:
        lines.append(f"quillstem_encode time over encode_ids time: cold {c['cold_s'] / ids['cold_s']:.2f}, "
                     f"warm {c['warm_s'] / ids['warm_s']:.2f}")
    if ids:
        lines.append(f"encode_ids, warm pass over cold pass: {ids['cold_s'] / ids['warm_s']:.2f}× the speed")
    return [f"- {x}" for x in lines]


def bound_report(R) -> list[str]:
    rows = R.get("bound", {})
    if not rows:
        return []
    out = ["## Memory bound", "",
           f"One `FastTokenizer` ({R['bound_vocab']}) encodes {R['bound_words']:,} distinct synthetic words "
           f"(8 letters each, Latin, Cyrillic and Greek, {WORDS_PER_DOCUMENT:,} words a document) on one thread "
           f"and on all cores, and, the worst case the bound is made for, {HOSTILE_WORDS:,} texts of one "
           "1,020-byte word that falls back to byte tokens entirely (255 CJK Extension B characters: the cache, "
           "which holds 100,000 words, fills with them, is emptied and fills again), each form in a fresh "
           "process. Added: the resident memory the process gained from before the tokenizer was made to "
           "after the pass (the documents are made slice by slice and released before the reading); peak: the "
           "most it held above that start at any moment of the pass (the slice being encoded and its results "
           "included). Bound: what the README states, "
           f"{README_CACHE_BOUND_MB} MB for a full word cache in the worst case plus "
           f"{README_THREAD_BOUND_MB} MB per encoding thread; it holds when neither figure exceeds it.", "",
           "| form | threads | words | MB/s | RSS after load (MB) | added (MB) | peak (MB) | bound (MB) | holds |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for key, label in (("bound_1", "encode_ids, 8-letter words"), ("bound_all", "encode_ids_batch, 8-letter words"),
                       ("bound_hostile", "encode_ids_batch, 1 KB byte-token words")):
        r = rows.get(key)
        if r is None:
            continue
        out.append(f"| {label} | {r['threads']} | {r['words']:,} | {r['bytes'] / r['encode_s'] / 1e6:.1f} | "
                   f"{fmt_mem(r['rss_loaded'])} | {fmt_mem(r['rss_added'])} | "
                   f"{fmt_mem(r['rss_peak']) if r['rss_peak'] is not None else '—'} | {r['bound'] / 1e6:.0f} | "
                   f"{'yes' if r['holds'] else '**no**'} |")
    return out + [""]


def build_report(R) -> str:
    m = R["machine"]
    t = R["timing"]
    out = ["# Encoding at scale",
           "",
           "Generated by `bench/scale.py` (`make bench-scale`); the tables are replaced by each run.",
           "",
           f"Machine: {m['cpu']}, {m['cores']} cores, Python {m['python']}, tokenizers {m['tokenizers']}, "
           f"sentencepiece {m['sentencepiece']}. Load average (1 min) {m['load_before']} at the start, "
           f"{m['load_after']} at the end; per configuration it ranged {m['load_min']:.1f}–{m['load_max']:.1f}. "
           f"The run took {R['seconds'] / 60:.1f} minutes: {t['train'] / 60:.1f} training the models (nothing "
           f"when they are cached), {t['passes'] / 60:.1f} encoding, {t['bound'] / 60:.1f} for the memory bound.",
           "",
           "Each row is one child process: the tokenizer is loaded, encodes every document once (cold) and "
           "once more (warm). MB/s counts UTF-8 input bytes (10⁶). 1 thread: one call per document; "
           f"{m['cores']} threads: one call per batch of {R['batch']} documents. RSS: resident memory the "
           "child gained over what it held with the documents loaded, after loading the tokenizer, after the "
           "cold pass and after the warm pass. Ratios are to SentencePiece's single thread in the same "
           f"pass. Figures are medians of {R['rounds']} interleaved run(s) of each configuration. "
           f"`tokenizers` encodes a few MB/s, so it runs on the first {R['slow_peer_mb']:g} MB of a "
           "corpus only. Token counts differ (tokens/KB): SentencePiece's default normalizer turns newlines "
           "into spaces and collapses runs of whitespace, and the trainers choose different pieces.",
           ""]
    for corpus, info in R["corpora"].items():
        out += [f"## {info['title']}", "", info["description"], ""]
        out += [f"Training sample: {R['samples'][corpus]}.", "",
                f"SentencePiece model: {R['sp_models'][corpus]}.", "",
                f"QuillStem vocabulary: {R['qs_vocabs'][corpus]['text']}.", ""]
        own = R["qs_vocabs"][corpus]["own"]
        out += ["### As users run them", "",
                ("QuillStem with the vocabulary its own trainer learned from the sample; "
                 if own else "QuillStem with SentencePiece's vocabulary (its own trainer's was not available, "
                             "see above); ")
                + "SentencePiece with the model it trained on the sample, its own normalizer; `tokenizers` with "
                "NFKC, Metaspace and that model's pieces as a Unigram model.", ""]
        suffix = "_own" if own else "_sp"
        out += table(R, corpus, [c for c in R["table1"] if not c.key.startswith("qs") or c.key.endswith(suffix)],
                     m["cores"])
        out += [""] + derived(R, corpus, suffix) + [""]
        out += ["### Same vocabulary", "",
                "QuillStem with SentencePiece's pieces, scores and ids (byte fallback pieces included); the "
                "peers as above.", ""]
        out += table(R, corpus, R["table2"], m["cores"])
        out += [""] + derived(R, corpus, "_sp") + [""]
    out += bound_report(R)
    out += ["## Rerun", "",
            f"This run: `python bench/scale.py {' '.join(R['argv'])}`.", "",
            "    make bench-scale                  # whole corpora (builds them, trains the models the first time)",
            "    make bench-scale ARGS=--quick     # 20 MB + 5 MB, the bound with 10^6 words",
            "    make bench SCALE=quick            # the same as the last step of make bench",
            ""]
    return "\n".join(out)


def main() -> None:
    ap = argparse.ArgumentParser(description="QuillStem encoding at scale against peer tokenizers")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--large", default=os.path.join(ROOT, "build", "corpus_large"))
    ap.add_argument("--fortunes", default=os.path.join(ROOT, "build", "corpus"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "scale"), help="trained models are cached here")
    ap.add_argument("--quick", action="store_true",
                    help="a short form: --mb 20 --fortune-mb 5 --slow-peer-mb 5 --bound-words 1000000 "
                         "(each unless given)")
    ap.add_argument("--mb", type=float, default=None, help="megabytes of the large corpus (default: all of it)")
    ap.add_argument("--fortune-mb", type=float, default=None, help="megabytes of the fortunes (default: all)")
    ap.add_argument("--corpora", default="large,fortunes")
    ap.add_argument("--only", default="", help="comma list of configurations to run (default: all): qs_ids, qs_c, "
                         "qs_batch, qs_buffer with _own (QuillStem's own vocabulary) or _sp (SentencePiece's), "
                         "sp_1, sp_all, hf_1, hf_all, bound_1, bound_all")
    ap.add_argument("--slow-peer-mb", type=float, default=None,
                    help="megabytes of each corpus for `tokenizers` (a few MB/s on one thread; default 24)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of every configuration, interleaved; the tables show medians")
    ap.add_argument("--batch", type=int, default=256, help="documents per batch call")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--vocab-size", type=int, default=16000)
    ap.add_argument("--train-mb", type=float, default=10.0, help="sample every trainer learns from")
    ap.add_argument("--qs-train-timeout", type=float, default=3600,
                    help="seconds QuillStem's trainer may take; 0 or a timeout: table 1 uses SentencePiece's "
                         "vocabulary, labelled so")
    ap.add_argument("--bound-words", type=int, default=None,
                    help="distinct words of the memory-bound check (default 10000000; 0 leaves it out)")
    ap.add_argument("--timeout", type=float, default=900, help="seconds per configuration")
    ap.add_argument("--results", default=os.path.join(HERE, "SCALE_RESULTS.md"))
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "scale", "last_run.json"),
                    help="all measurements of the run as JSON")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    quick = {"mb": 20.0, "fortune_mb": 5.0, "slow_peer_mb": 5.0, "bound_words": 1_000_000}
    full = {"mb": None, "fortune_mb": None, "slow_peer_mb": 24.0, "bound_words": 10_000_000}
    for k in quick:
        if getattr(args, k) is None:
            setattr(args, k, (quick if args.quick else full)[k])
    if args.child:
        child(args)
        return

    started = perf()
    timing = {"train": 0.0, "passes": 0.0, "bound": 0.0}
    import sentencepiece
    import tokenizers

    corpora = [c for c in args.corpora.split(",") if c]
    only = {k for k in args.only.split(",") if k}
    R = {"argv": sys.argv[1:], "runs": {}, "corpora": {}, "sp_models": {}, "qs_vocabs": {}, "samples": {},
         "bytes": {}, "batch": args.batch, "rounds": args.rounds, "slow_peer_mb": args.slow_peer_mb,
         "table1": [Config(k + "_own", l, "ours", t, "own") for k, l, t in OURS]
         + [Config(k + "_sp", l, "ours", t, "sp") for k, l, t in OURS]
         + [Config(k, l, "peer", t, "sp") for k, l, t in PEERS],
         "table2": [Config(k + "_sp", l, "ours", t, "sp") for k, l, t in OURS]
         + [Config(k, l, "peer", t, "sp") for k, l, t in PEERS]}
    loads = []
    load_before = os.getloadavg()
    bound_vocab = None
    for corpus in corpora:
        if corpus == "large" and not os.path.exists(os.path.join(args.large, "manifest.json")):
            sys.exit(f"no large corpus in {args.large}: run scripts/bench_large_corpus.sh")
        if corpus == "fortunes" and not os.path.exists(os.path.join(args.fortunes, "multilingual.txt")):
            sys.exit(f"no fortune corpus in {args.fortunes}: run scripts/bench_corpus.sh")
        docs = documents(args, corpus)
        nbytes = sum(len(d.encode("utf-8")) for d in docs)
        R["bytes"][corpus] = nbytes
        if corpus == "large":
            with open(os.path.join(args.large, "manifest.json"), encoding="utf-8") as f:
                man = json.load(f)
            cut = f", the first {nbytes / 1e6:.1f} MB of it" if nbytes < man["bytes"] else ""
            R["corpora"][corpus] = {
                "title": f"Large corpus: {nbytes / 1e6:.1f} MB, {len(docs):,} documents",
                "description": (
                    f"build/corpus_large: {man['bytes'] / 1e6:.1f} MB in {man['documents']:,} documents of 4–12 KB"
                    f"{cut}; {man['distinct_words']:,} distinct words in the whole corpus; "
                    f"{man['real_text_bytes'] / 1e6:.0f} MB of real text (man pages in 18 languages, Debian "
                    "Reference, Debian Administrator's Handbook in 26 languages, fortunes, iso-codes names), the "
                    "rest sentences of word-list words drawn without repeats (15 languages). Characters per script: "
                    + ", ".join(f"{k} {v / 1e6:.1f} M" for k, v in man["characters_per_script"].items()
                                if v >= 50_000) + ".")}
        else:
            R["corpora"][corpus] = {
                "title": f"Fortune samples as 8 KB documents: {nbytes / 1e6:.1f} MB, {len(docs):,} documents",
                "description": "Every cookie of build/corpus/multilingual.txt (sixteen fortune packages, shuffled "
                               "with a fixed seed), consecutive cookies joined into documents of 8 KB."}
        log(f"{corpus}: {nbytes / 1e6:.1f} MB in {len(docs):,} documents")
        del docs
        t0 = perf()
        sample, sample_key = training_sample(args, corpus)
        R["samples"][corpus] = (f"{os.path.getsize(sample) / 1e6:.1f} MB, every k-th document of the whole corpus "
                                f"(`{os.path.relpath(sample, ROOT)}`)")
        model = train_sentencepiece(args, corpus, sample, sample_key)
        qs_vocab, qs_how = train_quillstem(args, corpus, sample, sample_key)
        timing["train"] += perf() - t0
        R["sp_models"][corpus] = (f"unigram, {args.vocab_size:,} pieces, byte fallback "
                                  f"(`{os.path.relpath(model, ROOT)}`), {training_seconds(model)}")
        R["qs_vocabs"][corpus] = {"own": qs_vocab is not None,
                                  "text": (f"{args.vocab_size:,} tokens from " if qs_vocab else "none: ") + qs_how}
        sp_vocab_path = model[:-len(".model")] + ".quillstem.json"
        if not os.path.exists(sp_vocab_path):
            with open(sp_vocab_path, "w", encoding="utf-8") as f:
                json.dump([list(e) for e in sentencepiece_vocab(model)], f, ensure_ascii=False)
        if bound_vocab is None:
            bound_vocab = (qs_vocab or sp_vocab_path,
                           f"the vocabulary {'its own trainer' if qs_vocab else 'SentencePiece'} learned from the "
                           f"{corpus} corpus")
        vocab_paths = {"own": qs_vocab, "sp": sp_vocab_path}
        R["runs"][corpus] = {}
        configs = [c for c in R["table1"] + R["table2"] if c.vocab != "own" or qs_vocab]
        order = run_order(configs, only)
        rounds: dict[str, list[dict]] = {}
        t0 = perf()
        for c in [c for rnd in range(args.rounds) for c in (order if rnd % 2 == 0 else order[::-1])]:
            key = c.key.removesuffix("_sp").removesuffix("_own")
            job = {"corpus": corpus, "key": key, "batch": args.batch,
                   "threads": args.threads if c.threads == "all" else 1, "model": model,
                   "vocab_path": vocab_paths[c.vocab], "cap_mb": args.slow_peer_mb if key.startswith("hf_") else None}
            t1 = perf()
            res = run_child(args, job)
            if res is None:
                continue
            loads += [res["load_avg_before"], res["load_avg_after"]]
            rounds.setdefault(c.key, []).append(res)
            tag = {"own": "(own vocab)", "sp": "(SP vocab)"}[c.vocab] if c.who == "ours" else ""
            log(f"  {c.label:40} {tag:12} "
                f"cold {mbps(res, 'cold'):6.1f} MB/s  warm {mbps(res, 'warm'):6.1f} MB/s  "
                f"RSS {fmt_mem(res['rss_cold'])}/{fmt_mem(res['rss_warm'])} MB  "
                f"load {res['load_avg_before']:.1f}  ({perf() - t1:.0f} s)")
        timing["passes"] += perf() - t0
        for key, results in rounds.items():
            R["runs"][corpus][key] = median_result(results)
    R["bound"], R["bound_words"] = {}, args.bound_words
    if args.bound_words > 0 and bound_vocab is not None:
        R["bound_vocab"] = bound_vocab[1]
        t0 = perf()
        for key, threads, form, words in (("bound_1", 1, "words", args.bound_words),
                                          ("bound_all", args.threads, "words", args.bound_words),
                                          ("bound_hostile", args.threads, "hostile", HOSTILE_WORDS)):
            if only and key not in only:
                continue
            job = {"corpus": corpora[0], "key": "bound", "batch": args.batch, "threads": threads,
                   "words": words, "form": form, "vocab_path": bound_vocab[0]}
            res = run_child(args, job)
            if res is None:
                continue
            R["bound"][key] = res
            loads.append(res["load_avg_before"])
            peak = f"{res['rss_peak'] / 1e6:.0f} MB" if res["rss_peak"] is not None else "unknown"
            kind = "8-letter words" if form == "words" else "1 KB byte-token words"
            log(f"  memory bound, {threads} thread(s), {res['words']:,} distinct {kind}: added "
                f"{res['rss_added'] / 1e6:.0f} MB (peak {peak}), bound {res['bound'] / 1e6:.0f} MB: "
                f"{'holds' if res['holds'] else 'DOES NOT HOLD'}")
        timing["bound"] = perf() - t0
    R["seconds"] = perf() - started
    R["timing"] = timing
    R["machine"] = {"cpu": cpu_name(), "cores": args.threads, "python": platform.python_version(),
                    "tokenizers": tokenizers.__version__, "sentencepiece": sentencepiece.__version__,
                    "load_before": " / ".join(f"{x:.1f}" for x in load_before),
                    "load_after": " / ".join(f"{x:.1f}" for x in os.getloadavg()),
                    "load_min": min(loads, default=float("nan")), "load_max": max(loads, default=float("nan"))}
    report = build_report(R)
    print("\n" + report)
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(report)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump({k: v for k, v in R.items() if k not in ("table1", "table2")}, f, indent=1)
    log(f"wrote {args.results} ({R['seconds'] / 60:.1f} minutes)")
    held = [r["holds"] for r in R["bound"].values()]
    if held:
        print(f"memory bound ({args.bound_words:,} distinct words, {HOSTILE_WORDS:,} worst-case words): "
              f"{'holds' if all(held) else 'DOES NOT HOLD'}")


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
