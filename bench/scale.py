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

Peers as their users run them: SentencePiece with a unigram model it trains
itself on a sample of the same corpus (--vocab-size pieces, byte fallback, its
default nmt_nfkc normalizer with the dummy prefix), and `tokenizers` with that
model's pieces and scores as a Unigram model behind NFKC and a Metaspace
pre-tokenizer (the way SentencePiece models are served by `tokenizers`).
Table 1 has QuillStem with its default vocabulary (data/default_vocab.json);
table 2 has QuillStem with SentencePiece's vocabulary (the same pieces,
scores and ids).

    python bench/scale.py [--build build/bench] [--mb 120] [--fortune-mb 20]
                          [--corpora large,fortunes] [--rounds 1]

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


def documents(args, corpus: str, cap_mb: float | None = None) -> list[str]:
    """The corpus's documents, cut to --mb / --fortune-mb and to `cap_mb`."""
    mb = args.mb if corpus == "large" else args.fortune_mb
    if cap_mb is not None:
        mb = min(mb, cap_mb) if mb else cap_mb
    if corpus == "large":
        return large_documents(args.large, mb)
    return fortune_documents(args.fortunes, mb)


# --------------------------------------------------------------------------
# vocabularies


def train_sentencepiece(args, corpus: str, docs: list[str]) -> str:
    """A unigram model SentencePiece trains on a sample of the corpus (every
    k-th document, about --train-mb MB, one line a sentence); cached by the
    sample's hash and the options."""
    import sentencepiece as spm

    total = sum(len(d.encode("utf-8")) for d in docs)
    step = max(1, round(total / (args.train_mb * 1_000_000)))
    lines = [ln for d in docs[::step] for ln in d.split("\n") if ln.strip()]
    sample = "\n".join(lines) + "\n"
    options = dict(model_type="unigram", vocab_size=args.vocab_size, byte_fallback=True,
                   character_coverage=0.9995, unk_piece="<|unk|>", bos_id=-1, eos_id=-1,
                   input_sentence_size=2_000_000, shuffle_input_sentence=True, num_threads=args.threads,
                   max_sentence_length=16384, minloglevel=2)
    key = hashlib.sha256((sample + json.dumps(options, sort_keys=True)).encode("utf-8")).hexdigest()[:12]
    os.makedirs(args.work, exist_ok=True)
    prefix = os.path.join(args.work, f"sp_{corpus}_{args.vocab_size}_{key}")
    if not os.path.exists(prefix + ".model"):
        log(f"training SentencePiece ({args.vocab_size} unigram pieces) on {len(sample.encode()) / 1e6:.1f} MB "
            f"of the {corpus} corpus")
        with open(prefix + ".txt", "w", encoding="utf-8") as f:
            f.write(sample)
        spm.set_random_generator_seed(SEED)
        t0 = perf()
        spm.SentencePieceTrainer.train(input=prefix + ".txt", model_prefix=prefix + ".tmp", **options)
        os.replace(prefix + ".tmp.model", prefix + ".model")
        os.replace(prefix + ".tmp.vocab", prefix + ".vocab")
        os.remove(prefix + ".txt")
        log(f"  trained in {perf() - t0:.0f} s")
    return prefix + ".model"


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


def child(args) -> None:
    job = json.loads(args.child)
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
        lines.append(f"encode_ids_batch vs encode_ids (all cores over one): cold "
                     f"{mbps(batch, 'cold') / mbps(ids, 'cold'):.2f}×, warm {mbps(batch, 'warm') / mbps(ids, 'warm'):.2f}×")
    if batch and spn:
        lines.append(f"encode_ids_batch vs SentencePiece with all its threads: cold "
                     f"{mbps(batch, 'cold') / mbps(spn, 'cold'):.2f}×, warm {mbps(batch, 'warm') / mbps(spn, 'warm'):.2f}×")
    if c and ids:
        lines.append(f"quillstem_encode time over encode_ids time: cold {ids['cold_s'] and c['cold_s'] / ids['cold_s']:.2f}, "
                     f"warm {c['warm_s'] / ids['warm_s']:.2f}")
    if ids:
        lines.append(f"encode_ids, warm pass over cold pass: {ids['cold_s'] / ids['warm_s']:.2f}× the speed")
    return [f"- {x}" for x in lines]


def build_report(R) -> str:
    m = R["machine"]
    out = ["# Encoding at scale",
           "",
           "Generated by `bench/scale.py` (`make bench-scale`); the tables are replaced by each run.",
           "",
           f"Machine: {m['cpu']}, {m['cores']} cores, Python {m['python']}, tokenizers {m['tokenizers']}, "
           f"sentencepiece {m['sentencepiece']}. Load average (1 min) {m['load_before']} at the start, "
           f"{m['load_after']} at the end; per configuration it ranged {m['load_min']:.1f}–{m['load_max']:.1f}. "
           f"Run took {R['seconds'] / 60:.1f} minutes.",
           "",
           "Each row is one child process: the tokenizer is loaded, encodes every document once (cold) and "
           "once more (warm). MB/s counts UTF-8 input bytes (10⁶). 1 thread: one call per document; "
           f"{m['cores']} threads: one call per batch of {R['batch']} documents. RSS: resident memory the "
           "child gained over what it held with the documents loaded, after loading the tokenizer, after the "
           "cold pass and after the warm pass. Ratios are to SentencePiece's single thread in the same "
           f"pass. Figures are medians of {R['rounds']} interleaved run(s) of each configuration. "
           f"`tokenizers` encodes about 1 MB/s, so it runs on the first {R['slow_peer_mb']:g} MB of a "
           "corpus only. Token counts differ (tokens/KB): SentencePiece's default normalizer turns newlines "
           "into spaces and collapses runs of whitespace, and the vocabularies differ in size (QuillStem's "
           "default has 8,000 tokens).",
           ""]
    for corpus, info in R["corpora"].items():
        out += [f"## {info['title']}", "", info["description"], ""]
        if corpus in R.get("sp_models", {}):
            out += [f"SentencePiece model: {R['sp_models'][corpus]}", ""]
        out += ["### As users run them", "",
                "QuillStem with its default vocabulary (data/default_vocab.json); SentencePiece with the model "
                "it trained on this corpus, its own normalizer; `tokenizers` with NFKC, Metaspace and that "
                "model's pieces as a Unigram model.", ""]
        out += table(R, corpus, R["table1"], m["cores"])
        out += [""] + derived(R, corpus, "") + [""]
        out += ["### Same vocabulary", "",
                "QuillStem with SentencePiece's pieces, scores and ids (byte fallback pieces included); the "
                "peers as above.", ""]
        out += table(R, corpus, R["table2"], m["cores"])
        out += [""] + derived(R, corpus, "_sp") + [""]
    out += ["## Rerun", "",
            f"This run: `python bench/scale.py {' '.join(R['argv'])}`.", "",
            "    make bench-scale                      # whole corpora (builds them the first time)",
            "    make bench-scale ARGS='--mb 20 --fortune-mb 5'   # a quick cut",
            ""]
    return "\n".join(out)


def main() -> None:
    ap = argparse.ArgumentParser(description="QuillStem encoding at scale against peer tokenizers")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--large", default=os.path.join(ROOT, "build", "corpus_large"))
    ap.add_argument("--fortunes", default=os.path.join(ROOT, "build", "corpus"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "scale"), help="trained models are cached here")
    ap.add_argument("--mb", type=float, default=None, help="megabytes of the large corpus (default: all of it)")
    ap.add_argument("--fortune-mb", type=float, default=None, help="megabytes of the fortunes (default: all)")
    ap.add_argument("--corpora", default="large,fortunes")
    ap.add_argument("--only", default="", help="comma list of configurations to run (default: all): qs_ids, qs_c, qs_batch, "
                         "qs_buffer (default vocabulary), the same with _sp (SentencePiece's vocabulary), "
                         "sp_1, sp_all, hf_1, hf_all")
    ap.add_argument("--slow-peer-mb", type=float, default=24.0,
                    help="megabytes of each corpus for `tokenizers` (about 1 MB/s on one thread)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of every configuration, interleaved; the tables show medians")
    ap.add_argument("--batch", type=int, default=256, help="documents per batch call")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--vocab-size", type=int, default=16000)
    ap.add_argument("--train-mb", type=float, default=10.0, help="sample SentencePiece trains on")
    ap.add_argument("--timeout", type=float, default=900, help="seconds per configuration")
    ap.add_argument("--results", default=os.path.join(HERE, "SCALE_RESULTS.md"))
    ap.add_argument("--json", default=os.path.join(ROOT, "build", "scale", "last_run.json"),
                    help="all measurements of the run as JSON")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    started = perf()
    import sentencepiece
    import tokenizers

    default_vocab = os.path.join(ROOT, "data", "default_vocab.json")
    corpora = [c for c in args.corpora.split(",") if c]
    only = {k for k in args.only.split(",") if k}
    R = {"argv": sys.argv[1:], "runs": {}, "corpora": {}, "sp_models": {}, "bytes": {}, "batch": args.batch, "rounds": args.rounds,
         "slow_peer_mb": args.slow_peer_mb,
         "table1": [Config(k, l, "ours", t, "default") for k, l, t in OURS]
         + [Config(k, l, "peer", t, "sp") for k, l, t in PEERS],
         "table2": [Config(k + "_sp", l, "ours", t, "sp") for k, l, t in OURS]
         + [Config(k, l, "peer", t, "sp") for k, l, t in PEERS]}
    loads = []
    load_before = os.getloadavg()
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
        model = train_sentencepiece(args, corpus, docs)
        del docs
        R["sp_models"][corpus] = (f"unigram, {args.vocab_size:,} pieces, byte fallback, trained on "
                                  f"{args.train_mb:g} MB of this corpus (`{os.path.relpath(model, ROOT)}`)")
        sp_vocab_path = model[:-len(".model")] + ".quillstem.json"
        if not os.path.exists(sp_vocab_path):
            with open(sp_vocab_path, "w", encoding="utf-8") as f:
                json.dump([list(e) for e in sentencepiece_vocab(model)], f, ensure_ascii=False)
        R["runs"][corpus] = {}
        order = run_order(R["table1"] + R["table2"], only)
        rounds: dict[str, list[dict]] = {}
        for c in [c for rnd in range(args.rounds) for c in (order if rnd % 2 == 0 else order[::-1])]:
            job = {"corpus": corpus, "key": c.key.removesuffix("_sp"), "batch": args.batch,
                    "threads": args.threads if c.threads == "all" else 1, "model": model,
                    "vocab_path": sp_vocab_path if c.vocab == "sp" else default_vocab,
                    "cap_mb": args.slow_peer_mb if c.key.startswith("hf_") else None}
            t0 = perf()
            res = run_child(args, job)
            if res is None:
                continue
            loads += [res["load_avg_before"], res["load_avg_after"]]
            rounds.setdefault(c.key, []).append(res)
            log(f"  {c.label:40} {'(SP vocab)' if c.vocab == 'sp' and c.who == 'ours' else '':10} "
                f"cold {mbps(res, 'cold'):6.1f} MB/s  warm {mbps(res, 'warm'):6.1f} MB/s  "
                f"RSS {fmt_mem(res['rss_cold'])}/{fmt_mem(res['rss_warm'])} MB  "
                f"load {res['load_avg_before']:.1f}  ({perf() - t0:.0f} s)")
        for key, results in rounds.items():
            R["runs"][corpus][key] = median_result(results)
    R["seconds"] = perf() - started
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
