#!/usr/bin/env python3
"""Train a unigram subword vocabulary with the native core's own statistics.

    python3 examples/train_unigram.py --size 8000 --output vocab.json CORPUS...

CORPUS is any number of UTF-8 text files or directories (every *.txt file in
them, in sorted order). Each file is cut into texts at blank lines.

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
  only covers characters that no piece covers; the learned pieces follow,
  most probable first (ties by token text).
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

import argparse
import collections
import json
import math
import multiprocessing
import os
import sys
import time
from itertools import repeat
from operator import add
from pathlib import Path

import quillstem_core as qc

UNK = "<|unk|>"
BYTE_TOKENS = [f"<0x{b:02X}>" for b in range(256)]
RESERVED = [UNK] + BYTE_TOKENS
# The E-step always splits the pre-tokens into this many shards, whatever the
# number of processes: float sums then happen in the same order everywhere.
SHARDS = 16
MIN_EXPECTED = 0.5      # pieces expected fewer times are dropped by the M-step
REQUIRED_FLOOR = 0.1    # expected-count floor of required characters
SCORE_DECIMALS = 6


# ---- progress ------------------------------------------------------------------------------

class Progress:
    """A plain progress line on stderr: redrawn in place on a terminal,
    printed once when done otherwise."""

    def __init__(self, label, total, quiet=False):
        self.label, self.total, self.done = label, max(total, 1), 0
        self.quiet = quiet
        self.tty = sys.stderr.isatty()
        self.start = self.last = time.monotonic()

    def advance(self, n=1):
        self.done += n
        now = time.monotonic()
        if self.tty and not self.quiet and now - self.last >= 0.2:
            self.last = now
            self._draw(now)

    def _draw(self, now, end=""):
        frac = min(self.done / self.total, 1.0)
        bar = "#" * int(frac * 30)
        sys.stderr.write(f"\r{self.label:<18} [{bar:<30}] {frac * 100:5.1f}% {now - self.start:6.1f}s{end}")
        sys.stderr.flush()

    def finish(self, note=""):
        if self.quiet:
            return
        self.done = self.total
        self._draw(time.monotonic(), end=(" " + note if note else "") + "\n")


def log(msg, quiet=False):
    if not quiet:
        print(msg, file=sys.stderr, flush=True)


# ---- corpus -------------------------------------------------------------------------------

def corpus_files(paths):
    files = []
    for p in map(Path, paths):
        if p.is_dir():
            files.extend(sorted(x for x in p.rglob("*.txt") if x.is_file()))
        elif p.is_file():
            files.append(p)
        else:
            raise SystemExit(f"train_unigram: no such file or directory: {p}")
    return files


def read_texts(files):
    """The texts of the corpus: each file cut at blank lines."""
    for f in files:
        content = f.read_text(encoding="utf-8").replace("\r\n", "\n")
        for text in content.split("\n\n"):
            text = text.strip("\n")
            if text:
                yield text


def count_pretokens(texts, quiet=False):
    """Distinct pre-tokens with their counts, cut exactly as FastTokenizer
    cuts its input (fast_normalize defaults, then fast_pre_tokenize)."""
    counts = collections.Counter()
    texts = list(texts)
    bar = Progress("counting", len(texts), quiet)
    for text in texts:
        counts.update(qc.fast_pre_tokenize(qc.fast_normalize(text)))
        bar.advance()
    bar.finish(f"{len(texts)} texts, {sum(counts.values())} pre-tokens, {len(counts)} distinct")
    return counts


def required_characters(counts, coverage):
    """The most frequent characters that together cover `coverage` of all
    character occurrences (ties by code point)."""
    chars = collections.Counter()
    for word, c in counts.items():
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


def split_uncovered(counts, required):
    """Pre-tokens cut around characters that are not required: those are
    left to byte fallback, so training never sees them."""
    pieces = collections.Counter()
    for word, c in counts.items():
        start = 0
        for i, ch in enumerate(word):
            if ch not in required:
                if i > start:
                    pieces[word[start:i]] += c
                start = i + 1
        if start < len(word):
            pieces[word[start:] if start else word] += c
    return pieces


def seed_pieces(chunks, required, seed_size, max_piece_length, quiet=False):
    """Required characters plus the `seed_size` mined candidates of at least
    two characters with the largest count x length."""
    t0 = time.monotonic()
    mined = qc.fast_mine_ngrams(dict(chunks), max_piece_length, set(RESERVED))
    cands = [(c * len(s), s) for s, c in mined.items() if len(s) > 1 and c > 1 and s not in RESERVED]
    del mined
    cands.sort(key=lambda sc: (-sc[0], sc[1]))
    seeds = dict(required)
    for score, s in cands[:seed_size]:
        seeds[s] = score // len(s)
    log(f"{'seeding':<18} {len(cands)} candidates, {len(seeds)} seed pieces "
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


def e_step(log_probs, shards, jobs, bar=None):
    """Expected piece counts and total log-likelihood over all shards,
    summed in shard order."""
    _WORK["trie"] = build_trie(log_probs)
    _WORK["shards"] = shards
    parts = []
    try:
        if jobs > 1:
            with multiprocessing.get_context("fork").Pool(jobs) as pool:
                for part in pool.imap(_expect_shard, range(len(shards))):  # in shard order
                    parts.append(part)
                    if bar:
                        bar.advance()
        else:
            for i in range(len(shards)):
                parts.append(_expect_shard(i))
                if bar:
                    bar.advance()
    finally:
        _WORK.clear()
    expected, log_l = {}, 0.0
    for acc, ll in parts:
        get = expected.get
        expected.update(zip(acc, map(add, map(get, acc, repeat(0.0)), acc.values())))
        log_l += ll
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


def prune(log_probs, expected, required, keep):
    """The `keep` pieces whose removal costs the most likelihood (required
    characters always count as kept)."""
    trie = build_trie(log_probs)
    fb = qc.fast_forward_backward_expectations
    losses = []
    for p in sorted(log_probs):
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
    items = list(chunks.items())
    step = -(-len(items) // SHARDS)
    shards = [items[i:i + step] for i in range(0, len(items), step)]
    total_tokens = sum(chunks.values())

    total = math.fsum(seeds[p] for p in sorted(seeds))
    log_probs = {p: math.log(c / total) for p, c in seeds.items()}
    round_no = 0
    while True:
        final = len(log_probs) <= target
        for it in range(em_iterations):
            bar = Progress(f"round {round_no} em {it + 1}", len(shards), quiet)
            expected, log_l = e_step(log_probs, shards, jobs, bar)
            log_probs = m_step(expected, log_probs, required, drop=not final)
            bar.finish(f"{len(log_probs):6d} pieces, log-likelihood/pre-token {log_l / total_tokens:.4f}")
        if final:
            return log_probs
        keep = max(target, int(len(log_probs) * shrink))
        log_probs = prune(log_probs, expected, required, keep)
        round_no += 1


# ---- output -------------------------------------------------------------------------------

def vocabulary(log_probs):
    """The final [token, log_p, id] list: "<|unk|>", the byte tokens, then
    the pieces, most probable first."""
    scored = sorted(((round(lp, SCORE_DECIMALS), p) for p, lp in log_probs.items() if p not in RESERVED),
                    key=lambda sp: (-sp[0], sp[1]))
    byte_score = round(min((s for s, _ in scored), default=0.0) - 1.0, SCORE_DECIMALS)
    entries = [(UNK, 0.0)] + [(b, byte_score) for b in BYTE_TOKENS] + [(p, s) for s, p in scored]
    return [[tok, score, i] for i, (tok, score) in enumerate(entries)]


def write_vocabulary(entries, path):
    body = ",\n".join(json.dumps(e, ensure_ascii=False) for e in entries)
    data = "[\n" + body + "\n]\n"
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(data, encoding="utf-8", newline="\n")
    os.replace(tmp, path)


def default_jobs():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus", nargs="+", help="text files or directories of *.txt files")
    ap.add_argument("--output", "-o", required=True, help="vocabulary JSON to write")
    ap.add_argument("--size", type=int, default=8000,
                    help="total vocabulary size, the 257 reserved tokens included (default 8000)")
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
    args = ap.parse_args(argv)

    target = args.size - len(RESERVED)
    if target < 1:
        ap.error(f"--size must be larger than the {len(RESERVED)} reserved tokens")
    if not 0.0 < args.character_coverage <= 1.0:
        ap.error("--character-coverage must be in (0, 1]")
    if not 0.0 < args.shrink < 1.0:
        ap.error("--shrink must be in (0, 1)")
    if args.em_iterations < 1 or args.seed_size < 0 or args.max_piece_length < 1 or args.jobs < 1:
        ap.error("--em-iterations, --max-piece-length and --jobs must be positive, --seed-size non-negative")

    t_start = time.monotonic()
    counts = count_pretokens(read_texts(corpus_files(args.corpus)), args.quiet)
    if not counts:
        raise SystemExit("train_unigram: the corpus holds no text")
    required = required_characters(counts, args.character_coverage)
    if len(required) > target:
        raise SystemExit(f"train_unigram: {len(required)} required characters do not fit in "
                         f"{target} pieces; lower --character-coverage or raise --size")
    chunks = split_uncovered(counts, required)
    del counts
    log(f"{'characters':<18} {len(required)} required, {len(chunks)} distinct training chunks", args.quiet)
    seeds = seed_pieces(chunks, required, args.seed_size, args.max_piece_length, args.quiet)
    log_probs = train(chunks, required, seeds, target, args.em_iterations, args.shrink, args.jobs, args.quiet)
    entries = vocabulary(log_probs)
    write_vocabulary(entries, args.output)
    log(f"wrote {len(entries)} tokens to {args.output} in {time.monotonic() - t_start:.1f}s", args.quiet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
