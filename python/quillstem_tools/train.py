"""`quillstem-tools train`: a unigram subword vocabulary from the native core's own statistics.

    quillstem-tools train CORPUS... --size 8000 --output vocab.json

CORPUS is read by the same reader as `encode` (files, directories, "-"; plain
text, JSON Lines, Parquet, compressed or not); plain text is cut into texts at
blank lines unless --split says otherwise.

Output format
-------------
One JSON array of [token, log_p, id] entries, one entry per line, UTF-8:

    [
    ["<|unk|>", 0.0, 0],
    ["<0x00>", -14.25, 1],
    ...
    ["<0xFF>", -14.25, 256],
    ["\u2581the", -5.123456, 257],
    ...
    ]

- token: a non-empty JSON string; log_p: a finite JSON number (the natural
  log of the token's unigram probability, rounded to 6 decimals); id: a JSON
  integer. The ids are exactly 0 .. n-1 in file order.
- id 0 is "<|unk|>" (score 0.0); ids 1..256 are the byte tokens "<0x00>" ..
  "<0xFF>", all with one score below every learned piece, so byte fallback
  only covers characters that no piece covers; then the --special-tokens, in
  the order given, with score 0.0 (none by default); the learned pieces
  follow, most probable first (ties by token text).
- A special token scores above any split of its text, so it encodes as one
  token wherever it stands whole in a text. Only tokens that the
  pre-tokenizer keeps in one piece qualify (the <|name|> form does: "<s>" is
  cut into "<", "s", ">" and refused).
- The same file is read by FastTokenizer (convert each entry to a tuple:
  FastTokenizer([tuple(e) for e in json.load(f)])), by quillstem_create
  (strict [token, score, id] triples, ids 0..n-1, "<|unk|>" present) and by
  quillstem_export_gguf_vocab.

Training
--------
1. Every text is normalized with fast_normalize (the FastTokenizer defaults:
   U+2581 for spaces, NFKC) and cut with fast_pre_tokenize, exactly as
   FastTokenizer cuts its input; the distinct pre-tokens are counted.
2. Characters covering --character-coverage of all character occurrences are
   kept as required single-character pieces; the rarer ones are left to byte
   fallback, and pre-tokens are split around them.
3. fast_mine_ngrams proposes every run of up to --max-piece-length grapheme
   clusters; the --seed-size candidates with the largest count x length seed
   the vocabulary, next to the required characters.
4. EM: fast_forward_backward_expectations gives each pre-token's expected
   piece counts and log-likelihood; new log probabilities are the normalized
   expected counts, and pieces expected less than 0.5 times are dropped. The
   E-step is spread over --jobs processes on a fixed split of the pre-tokens,
   so the result does not depend on the number of processes.
5. After every --em-iterations iterations the vocabulary shrinks by --shrink
   to at least the target: a piece's loss is its expected count times
   log(Z / Z_alt), where Z sums the probabilities of all segmentations of the
   piece's own text and Z_alt those that do not use the piece; the pieces with
   the smallest loss go. Required characters always stay.
6. At the target size a last round of EM sets the final log probabilities.

Everything is ordered explicitly (ties broken by token text), so the same
corpus and options always give a byte-identical file.
"""

import collections
import heapq
import json
import math
import multiprocessing
import os
import signal
import sys
import time
from itertools import repeat
from operator import add

import numpy as np
from tqdm import tqdm

import quillstem_core as qc

from .errors import ToolError, write_atomically
from .outputs import refuse_overwriting_inputs
from .progress import skipped_note
from .sample import decoded, parse_sample_size, sample
from .reader import Reader, add_selection_arguments, check_selection, describe, find_inputs

UNK = "<|unk|>"
BYTE_TOKENS = [f"<0x{b:02X}>" for b in range(256)]
RESERVED = [UNK] + BYTE_TOKENS
# The E-step always splits the pre-tokens into this many shards, whatever the
# number of processes: float sums then happen in the same order everywhere.
SHARDS = 16
MIN_EXPECTED = 0.5      # pieces expected fewer times are dropped by the M-step
REQUIRED_FLOOR = 0.1    # expected-count floor of required characters
SCORE_DECIMALS = 6
SPECIAL_SCORE = 0.0     # above every split of the special token's text


def log(msg, quiet=False):
    if not quiet:
        print(msg, file=sys.stderr, flush=True)


def bar(desc, total, quiet, unit="it", disable_bar=False, **kw):
    return tqdm(total=total, desc=f"{desc:<18}", unit=unit, file=sys.stderr, disable=quiet or disable_bar,
                dynamic_ncols=True, mininterval=0.25, **kw)


# ---- corpus -------------------------------------------------------------------------------

def check_special_tokens(tokens):
    """The special tokens, refused unless each is kept whole by the normalizer and the pre-tokenizer."""
    seen = set()
    for t in tokens:
        if not t:
            raise ToolError("a special token must not be empty")
        if t in seen:
            raise ToolError(f"special token {t!r} is given twice")
        if t in RESERVED:
            raise ToolError(f"special token {t!r} is already reserved")
        seen.add(t)
        pieces = qc.fast_pre_tokenize(qc.fast_normalize(t))
        if pieces != [t]:
            raise ToolError(f"special token {t!r} would be cut into {pieces!r} before segmentation, so it "
                            "could not encode as one token; use a form such as '<|name|>'")
    return list(tokens)


def reading(reader, desc, quiet):
    """The reader's texts, with a progress bar in bytes read of the inputs."""
    total = reader.inputs.total_bytes
    with bar(desc, total or None, quiet, unit="B", unit_scale=True) as b:
        for n, text in enumerate(reader, 1):
            yield text
            if n % 256 == 0:
                b.update(reader.progress() - b.n)
        b.update(reader.progress() - b.n)


def count_pretokens(texts, reader=None, quiet=False, documents=None, note=""):
    """Distinct pre-tokens with their counts, cut exactly as FastTokenizer
    cuts its input (fast_normalize defaults, then fast_pre_tokenize). The
    texts are taken one at a time, so only the counts stay in memory.
    Progress is in bytes read when `reader` is given, else in texts of `documents`."""
    counts = collections.Counter()
    update, pre, norm = counts.update, qc.fast_pre_tokenize, qc.fast_normalize
    n = 0
    if reader is not None:
        texts = reading(reader, "counting", quiet)
    with bar("counting", documents, quiet, unit="text", disable_bar=reader is not None) as b:
        for text in texts:
            update(pre(norm(text)))
            n += 1
            if n % 256 == 0:
                b.update(256)
        b.update(n - b.n)
    if reader is not None:
        note = skipped_note(reader.skipped_invalid, reader.skipped_malformed) + note
    log(f"{'counted':<18} {n} texts{note}, {sum(counts.values())} pre-tokens, {len(counts)} distinct", quiet)
    return counts


def sampled_texts(reader, sample_size, seed, quiet):
    """The texts of a seeded uniform sample of the reader's documents (sample.py), read in one pass,
    and the note for the counting line."""
    unit, size = parse_sample_size(sample_size)
    t0 = time.monotonic()
    texts = reading(reader, "sampling", quiet)
    kept = sample(texts, **{"documents" if unit == "documents" else "budget": size}, seed=seed)
    total = sum(map(len, kept))
    seen = reader.documents_read
    log(f"{'sampled':<18} {len(kept)} of {seen} texts, {total / 1e6:.1f} MB, seed {seed} "
        f"({time.monotonic() - t0:.1f}s)", quiet)
    if not kept:
        raise ToolError(f"--sample-size {sample_size} takes no text: each of the {seen} texts is empty "
                        "or larger than it")
    note = skipped_note(reader.skipped_invalid, reader.skipped_malformed)
    return decoded(kept), len(kept), note


def required_characters(counts, coverage, quiet=True):
    """The most frequent characters that together cover `coverage` of all
    character occurrences (ties by code point)."""
    chars = collections.Counter()
    for word, c in tqdm(counts.items(), total=len(counts), desc=f"{'characters':<18}", unit="pre-token",
                        file=sys.stderr, disable=quiet, dynamic_ncols=True, mininterval=0.25, leave=False):
        for ch in word:
            chars[ch] += c
    ranked = sorted(chars.items(), key=lambda kv: (-kv[1], kv[0]))
    total = sum(chars.values())
    kept, acc = {}, 0
    for ch, c in ranked:
        if kept and acc >= coverage * total:
            break
        kept[ch] = c
        acc += c
    return kept


def split_uncovered(counts, required, quiet=True):
    """Pre-tokens cut around characters that are not required: those are
    left to byte fallback, so training never sees them."""
    pieces = collections.Counter()
    for word, c in tqdm(counts.items(), total=len(counts), desc=f"{'chunks':<18}", unit="pre-token",
                        file=sys.stderr, disable=quiet, dynamic_ncols=True, mininterval=0.25, leave=False):
        start = 0
        for i, ch in enumerate(word):
            if ch not in required:
                if i > start:
                    pieces[word[start:i]] += c
                start = i + 1
        if start < len(word):
            pieces[word[start:] if start else word] += c
    return pieces


MINING_GROUP = 40_000        # distinct chunks mined at once
MINING_CANDIDATES = 2 << 20  # at most this many candidates mined at once (a huge chunk in windows)
COUNTED_HASHES = 32 << 20    # at most this many hashes counted in one pass (16 bytes each)


def candidates_at_most(length, max_piece_length):
    """How many candidates a chunk of `length` characters gives at most (one per start
    and length, fewer near its end); clusters are never more than characters."""
    m = min(length, max_piece_length)
    return m * length - m * (m - 1) // 2


def mining_parts(chunks, max_piece_length, reserved):
    """The candidates of `chunks` (text -> count) in parts of at most MINING_CANDIDATES:
    (candidate -> count, characters of the chunks mined). Chunks are mined in groups;
    a chunk that alone gives more is mined a window of its start clusters at a time."""
    window = max(1, MINING_CANDIDATES // max(1, max_piece_length))
    group, size, chars = {}, 0, 0
    for text, count in chunks.items():
        n = candidates_at_most(len(text), max_piece_length)
        if n > MINING_CANDIDATES:
            first, clusters = 0, 1
            while first < clusters:
                part, clusters = qc._mine_ngrams_window(text, count, max_piece_length, reserved, first,
                                                        first + window)
                done = min(first + window, clusters)
                yield part, len(text) * (done - first) // max(clusters, 1)
                first = done
            continue
        if group and (len(group) >= MINING_GROUP or size + n > MINING_CANDIDATES):
            yield qc.fast_mine_ngrams(group, max_piece_length, reserved), chars
            group, size, chars = {}, 0, 0
        group[text] = count
        size += n
        chars += len(text)
    if group:
        yield qc.fast_mine_ngrams(group, max_piece_length, reserved), chars


def seed_pieces(chunks, required, seed_size, max_piece_length, reserved=RESERVED, quiet=False):
    """Required characters plus the `seed_size` mined candidates of at least
    two characters, seen more than once, with the largest count x length (ties by text).

    Mining every chunk at once holds every n-gram of the corpus as a Python
    string (3.3 million, some 700 MB, for the 17.5 MB fortune corpus), most of
    them seen once. So the chunks are mined in parts of at most
    MINING_CANDIDATES candidates (a chunk too long for one part a window at a
    time), twice: the first pass keeps only a 64-bit hash and a count per
    n-gram and part in numpy arrays, sums them per hash and keeps the hashes
    seen more than once; the second keeps the n-grams whose summed count is
    above one. When the corpus could give more than COUNTED_HASHES candidates,
    the first pass runs once per slice of the hash range. Memory then follows
    these bounds (and the number of n-grams seen more than once), not the
    corpus or its longest word; the result is the same whatever the parts."""
    t0 = time.monotonic()
    reserved = set(reserved)
    total_chars = sum(map(len, chunks))
    estimate = sum(candidates_at_most(len(t), max_piece_length) for t in chunks)
    slices = max(1, -(-estimate // COUNTED_HASHES))

    def hashes_of(m):
        # str's hash reads the string's storage, which collides across storage
        # kinds ("bc" and U+6362 hash alike); mixing in the length separates them.
        h = np.fromiter(map(hash, m), dtype=np.int64, count=len(m)).view(np.uint64)
        n = np.fromiter(map(len, m), dtype=np.uint64, count=len(m))
        return h ^ (n * np.uint64(0x9E3779B97F4A7C15)), n

    with bar("seeding", (slices + 1) * total_chars, quiet, unit="char", unit_scale=True) as progress:
        # Pass 1: the corpus count of every n-gram, by hash, one slice of the hashes at a time;
        # only the hashes seen more than once are kept.
        keys, totals = [], []
        for part_of in range(slices):
            hashes, counts = [], []
            for m, chars in mining_parts(chunks, max_piece_length, reserved):
                h = hashes_of(m)[0]
                c = np.fromiter(m.values(), dtype=np.int64, count=len(m))
                del m
                if slices > 1:
                    keep = h % np.uint64(slices) == np.uint64(part_of)
                    h, c = h[keep], c[keep]
                hashes.append(h)
                counts.append(c)
                progress.update(chars)
            all_hashes, all_counts = np.concatenate(hashes), np.concatenate(counts)
            del hashes, counts
            order = np.argsort(all_hashes, kind="stable")
            all_hashes, all_counts = all_hashes[order], all_counts[order]
            del order
            starts = np.flatnonzero(np.r_[True, all_hashes[1:] != all_hashes[:-1]])
            k, t = all_hashes[starts], np.add.reduceat(all_counts, starts)
            del all_hashes, all_counts, starts
            repeated = t > 1
            keys.append(k[repeated])
            totals.append(t[repeated])
            del k, t
        keys, totals = np.concatenate(keys), np.concatenate(totals)
        order = np.argsort(keys, kind="stable")
        keys, totals = keys[order], totals[order]
        del order
        taken = np.zeros(len(keys), dtype=bool)

        # Pass 2: the n-grams seen more than once, each once, the best kept.
        best, n_cands = [], 0
        for m, chars in mining_parts(chunks, max_piece_length, reserved):
            progress.update(chars)
            h, lengths = hashes_of(m)
            at = np.minimum(np.searchsorted(keys, h), max(len(keys) - 1, 0))
            found = keys[at] == h if len(keys) else np.zeros(len(h), dtype=bool)
            new = found & ~taken[at] if len(keys) else found
            if len(keys):
                taken[at[new]] = True
            sel = np.flatnonzero(new & (lengths > 1))
            texts = list(m)
            del m
            total = totals[at[sel]] if len(keys) else np.zeros(0, dtype=np.int64)
            scores = (-(total * lengths[sel].astype(np.int64))).tolist()
            cands = [(sc, g) for sc, g in zip(scores, map(texts.__getitem__, sel.tolist())) if g not in reserved]
            del texts
            n_cands += len(cands)
            # nsmallest is sorted(...)[:n] without a list of every candidate.
            best = heapq.nsmallest(seed_size, best + cands)
    seeds = dict(required)
    for neg_score, g in best:
        seeds[g] = -neg_score // len(g)
    log(f"{'seeding':<18} {n_cands} candidates, {len(seeds)} seed pieces "
        f"({time.monotonic() - t0:.1f}s)", quiet)
    return seeds


# ---- EM -----------------------------------------------------------------------------------

def build_trie(log_probs):
    trie = qc.FastPrefixTrie()
    for i, tok in enumerate(sorted(log_probs)):
        trie.insert(tok, log_probs[tok], i)
    return trie


_WORK = {}  # the current trie and shards, inherited by forked workers


def _expect_shard(index):
    trie = _WORK["trie"]
    acc = {}
    get = acc.get
    log_l = 0.0
    fb = qc.fast_forward_backward_expectations
    for word, c in _WORK["shards"][index]:
        counts, ll = fb(word, trie, c)
        log_l += ll
        # Sum the expected counts into acc without a Python-level loop per entry.
        acc.update(zip(counts, map(add, map(get, counts, repeat(0.0)), counts.values())))
    return acc, log_l


def _default_term():
    """A worker ends on SIGTERM, as the pool's shutdown expects. A forked worker would
    otherwise inherit the parent's Python-level handler (Ray installs one in every
    process that calls ray.init), and one that does not end the process leaves the
    pool waiting for the worker for ever. The worker is forked with SIGTERM blocked
    (`_fork_pool`), so a shutdown that comes before this runs waits until it has."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


def _fork_pool(jobs):
    """A pool of forked workers, forked with SIGTERM blocked: a worker that gets the
    pool's SIGTERM before its initializer ran would otherwise run the parent's handler."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        return multiprocessing.get_context("fork").Pool(jobs, initializer=_default_term)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def e_step(log_probs, shards, jobs, progress=None):
    """Expected piece counts and total log-likelihood over all shards,
    summed in shard order."""
    _WORK["trie"] = build_trie(log_probs)
    _WORK["shards"] = shards
    expected, log_l = {}, 0.0

    def fold(part):
        nonlocal log_l
        acc, ll = part
        get = expected.get
        expected.update(zip(acc, map(add, map(get, acc, repeat(0.0)), acc.values())))
        log_l += ll
        if progress is not None:
            progress.update(1)

    try:
        if jobs > 1:
            with _fork_pool(jobs) as pool:
                for part in pool.imap(_expect_shard, range(len(shards))):  # in shard order
                    fold(part)
        else:
            for i in range(len(shards)):
                fold(_expect_shard(i))
    finally:
        _WORK.clear()
    return expected, log_l


def m_step(expected, pieces, required, drop):
    """New log probabilities from expected counts. With `drop`, pieces
    expected fewer than MIN_EXPECTED times are removed."""
    counts = {}
    for p in pieces:
        c = expected.get(p, 0.0)
        if p in required:
            c = max(c, REQUIRED_FLOOR)
        elif c < MIN_EXPECTED:
            if drop:
                continue
            c = MIN_EXPECTED
        counts[p] = c
    total = math.fsum(counts[p] for p in sorted(counts))
    return {p: math.log(c / total) for p, c in counts.items()}


def prune(log_probs, expected, required, keep, progress=None):
    """The `keep` pieces whose removal costs the most likelihood (required
    characters always count as kept); `progress` (a bar) counts the pieces weighed."""
    trie = build_trie(log_probs)
    fb = qc.fast_forward_backward_expectations
    losses = []
    for n, p in enumerate(sorted(log_probs), 1):
        if progress is not None and n % 1024 == 0:
            progress.update(1024)
        if p in required:
            continue
        _, log_z = fb(p, trie, 1.0)
        r = log_probs[p] - log_z  # log of the share of Z that uses the piece alone
        loss = math.inf if r >= 0.0 else -math.log1p(-math.exp(r))
        losses.append((expected.get(p, 0.0) * loss, p))
    losses.sort(key=lambda lp: (-lp[0], lp[1]))
    kept = [p for _, p in losses[:max(keep - len(required), 0)]]
    return {p: log_probs[p] for p in sorted(kept + [p for p in log_probs if p in required])}


def train(chunks, required, seeds, target, em_iterations, shrink, jobs, quiet=False):
    """EM rounds with pruning until `target` pieces remain. `chunks` is emptied
    as its entries move into the shards (one copy of the pre-tokens, not two)."""
    total_tokens = sum(chunks.values())
    items = list(chunks.items())
    chunks.clear()
    step = -(-len(items) // SHARDS)
    shards = [items[i:i + step] for i in range(0, len(items), step)]
    del items

    total = math.fsum(seeds[p] for p in sorted(seeds))
    log_probs = {p: math.log(c / total) for p, c in seeds.items()}
    round_no = 0
    while True:
        final = len(log_probs) <= target
        for it in range(em_iterations):
            with bar(f"round {round_no} em {it + 1}", len(shards), quiet, unit="shard") as progress:
                expected, log_l = e_step(log_probs, shards, jobs, progress)
                log_probs = m_step(expected, log_probs, required, drop=not final)
                progress.set_postfix_str(f"{len(log_probs)} pieces, log-likelihood/pre-token "
                                         f"{log_l / total_tokens:.4f}")
        if final:
            return log_probs
        keep = max(target, int(len(log_probs) * shrink))
        with bar(f"round {round_no} prune", len(log_probs), quiet, unit="piece") as progress:
            log_probs = prune(log_probs, expected, required, keep, progress)
            progress.update(progress.total - progress.n)
            progress.set_postfix_str(f"{len(log_probs)} pieces kept")
        round_no += 1


# ---- output -------------------------------------------------------------------------------

def vocabulary(log_probs, special_tokens=()):
    """The final [token, log_p, id] list: "<|unk|>", the byte tokens, the
    special tokens, then the pieces, most probable first."""
    reserved = set(RESERVED) | set(special_tokens)
    scored = sorted(((round(lp, SCORE_DECIMALS), p) for p, lp in log_probs.items() if p not in reserved),
                    key=lambda sp: (-sp[0], sp[1]))
    byte_score = round(min((s for s, _ in scored), default=0.0) - 1.0, SCORE_DECIMALS)
    entries = ([(UNK, 0.0)] + [(b, byte_score) for b in BYTE_TOKENS]
               + [(t, SPECIAL_SCORE) for t in special_tokens] + [(p, s) for s, p in scored])
    return [[tok, score, i] for i, (tok, score) in enumerate(entries)]


def write_vocabulary(entries, path):
    """The vocabulary file, written to a temporary name and renamed."""
    body = ",\n".join(json.dumps(e, ensure_ascii=False) for e in entries)
    data = "[\n" + body + "\n]\n"
    write_atomically(path, data.encode("utf-8"))


def default_jobs():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def add_arguments(ap):
    """The options of `train` (shared by the command and examples/train_unigram.py)."""
    ap.add_argument("corpus", nargs="*", metavar="INPUT",
                    help="text, JSON Lines or Parquet files (.gz/.zst too), directories, or - for standard input")
    ap.add_argument("--output", "-o", required=True, help="vocabulary JSON to write")
    ap.add_argument("--size", type=int, default=8000,
                    help="total vocabulary size, the 257 reserved tokens and the special tokens included "
                         "(default 8000)")
    ap.add_argument("--special-tokens", nargs="+", default=[], metavar="TOKEN",
                    help="tokens to reserve with their own ids after the byte tokens, such as <|bos|> <|eos|> "
                         "<|pad|> (default none)")
    ap.add_argument("--split", choices=("file", "line", "blank"), default="blank",
                    help="how plain text is cut into texts (default blank: at empty lines)")
    ap.add_argument("--field", default="text", help="JSON Lines field or Parquet column (default text)")
    ap.add_argument("--skip-unreadable", action="store_true",
                    help="list files and directories that cannot be read among the skipped instead of stopping")
    ap.add_argument("--errors", choices=("fail", "skip", "replace"), default="fail",
                    help="what invalid UTF-8 does: stop, skip the text, or replace it with U+FFFD (default fail); "
                         "skip also leaves out JSON Lines records that are not JSON or hold no string in --field "
                         "(and null Parquet values)")
    ap.add_argument("--sample-size", metavar="N|SIZE",
                    help="train on a uniform random sample of the texts, read in one pass: N texts (100000), "
                         "or as many as fit in SIZE bytes of UTF-8 (500MB, 2GiB; KB/MB/GB/TB are powers of "
                         "1000, KiB/MiB/GiB/TiB of 1024); default: every text")
    ap.add_argument("--sample-seed", type=int, default=0,
                    help="seed of --sample-size: the same seed, corpus and size take the same sample (default 0)")
    ap.add_argument("--seed-size", type=int, default=100_000, help="mined seed pieces (default 100000)")
    ap.add_argument("--max-piece-length", type=int, default=16,
                    help="longest piece, in grapheme clusters (default 16)")
    ap.add_argument("--character-coverage", type=float, default=0.9995,
                    help="share of character occurrences covered by single-character pieces (default 0.9995)")
    ap.add_argument("--em-iterations", type=int, default=2, help="EM iterations per round (default 2)")
    ap.add_argument("--shrink", type=float, default=0.75, help="share of pieces kept per round (default 0.75)")
    ap.add_argument("--jobs", "-j", type=int, default=default_jobs(),
                    help="processes for the E-step (default: the available processors)")
    ap.add_argument("--quiet", "-q", action="store_true", help="no progress output")
    add_selection_arguments(ap)


def check_arguments(ap, args):
    check_selection(ap, args, args.corpus)
    if getattr(args, "sample_size", None) is not None:
        try:
            parse_sample_size(args.sample_size)
        except ToolError as e:
            ap.error(str(e))
    reserved = len(RESERVED) + len(args.special_tokens)
    if args.size - reserved < 1:
        ap.error(f"--size must be larger than the {reserved} reserved tokens")
    if not 0.0 < args.character_coverage <= 1.0:
        ap.error("--character-coverage must be in (0, 1]")
    if not 0.0 < args.shrink < 1.0:
        ap.error("--shrink must be in (0, 1)")
    if args.em_iterations < 1 or args.seed_size < 0 or args.max_piece_length < 1 or args.jobs < 1:
        ap.error("--em-iterations, --max-piece-length and --jobs must be positive, --seed-size non-negative")


def run(args):
    """Trains and writes the vocabulary; returns the closing line."""
    t_start = time.monotonic()
    special = check_special_tokens(args.special_tokens)
    target = args.size - len(RESERVED) - len(special)
    out_dir = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(out_dir):
        raise ToolError(f"cannot write {args.output}: directory {out_dir} does not exist")
    found = find_inputs(args.corpus, args.skip_unreadable, args.include, args.exclude, args.files_from)
    refuse_overwriting_inputs([args.output], [s.path for s in found.sources])
    log(describe(found, verbose=args.verbose), args.quiet)
    reader = Reader(found, args.split, args.field, args.errors)
    if args.sample_size is None:
        counts = count_pretokens(reader, reader, args.quiet)
    else:
        texts, n, note = sampled_texts(reader, args.sample_size, args.sample_seed, args.quiet)
        counts = count_pretokens(texts, None, args.quiet, documents=n, note=note)
    for t in special:  # reserved with their own ids: not learned, not part of other pieces
        counts.pop(t, None)
    if not counts:
        raise ToolError(f"found no text to train on in {len(found.sources)} file"
                        f"{'s' if len(found.sources) != 1 else ''} (only empty texts or special tokens)")
    required = required_characters(counts, args.character_coverage, args.quiet)
    if len(required) > target:
        raise ToolError(f"{len(required)} required characters do not fit in "
                        f"{target} pieces; lower --character-coverage or raise --size")
    chunks = split_uncovered(counts, required, args.quiet)
    del counts
    log(f"{'characters':<18} {len(required)} required, {len(chunks)} distinct training chunks", args.quiet)
    seeds = seed_pieces(chunks, required, args.seed_size, args.max_piece_length, RESERVED + special, args.quiet)
    log_probs = train(chunks, required, seeds, target, args.em_iterations, args.shrink, args.jobs, args.quiet)
    entries = vocabulary(log_probs, special)
    write_vocabulary(entries, args.output)
    return f"wrote {len(entries)} tokens to {args.output} in {time.monotonic() - t_start:.1f}s"
