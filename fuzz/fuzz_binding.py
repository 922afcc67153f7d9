#!/usr/bin/env python3
"""libFuzzer target (atheris) for the Python module itself.

Each input is a program of up to a dozen moves: a call of one of the module's
entry points (every function of __all__, every method and property of
FastPrefixTrie, FastTokenizer and ViterbiSpan) with arguments of the right
kind or of any other (None, huge and negative ints, NaN, bytes, lone
surrogates, str subclasses, lazy sequences, iterators, objects whose __index__
or __float__ calls the module again), or a move that arms re-entry: garbage
cycles whose finalizers, and a gc callback, make further calls while the
collector runs at every allocation.

What counts as a finding: a sanitizer report or crash (run it against the
AddressSanitizer build, see scripts/fuzz.sh), an exception that is not an
ordinary Exception (the module's internal-failure exception) or a
SystemError, a call that returns the wrong type, and a call on the fixed
objects whose result under re-entry differs from the same call made again
afterwards without it.

    scripts/fuzz.sh 60 fuzz_binding
"""
import collections.abc
import gc
import math
import os
import sys

import atheris

import quillstem_core as qc

MS = "\u2581"
SAMPLES = [
    "The quick brown fox jumps over the lazy dog.",
    "Der Bär läuft über die Straße; naïve café ﬁnal",
    "Съешь же ещё этих мягких французских булок",
    "我们一起去看日出吧。東京の天気は晴れです。",
    "مرحبا بالعالم 🙂👍🏽 e\u0301 \u200d\U0001F468\u200d\U0001F469",
    "<|unk|> \u2581\u2581 \ue000\ue001 tab\there\r\nline",
    "a\u0300\u0301\u0302 " * 5,
]
PIECES = ["<|unk|>"] + [f"<0x{b:02X}>" for b in range(256)] + sorted(
    set("abcdefghijklmnopqrstuvwxyzäöüßéèçñ中文日本語東京天気晴れ我们一起去看出吧ЕЁабвгдежзийклмнопрстуфхцчшщыьэюя")
    | {MS, MS + "the", MS + "a", "ab", "the", "qu", "ck", "ing", "中文", "🙂", MS + "Der", "ей", "ие", "ст"})
VOCAB = [(t, -1.0 - (i % 17) / 3.0 if i > 256 else (0.0 if i == 0 else -20.0), i) for i, t in enumerate(PIECES)]


def make_trie(vocab, **kw):
    trie = qc.FastPrefixTrie(**kw)
    for token, log_p, token_id in vocab:
        trie.insert(token, log_p, token_id)
    return trie


# Objects that only reading calls get: results on them are compared.
FIXED_TRIES = [make_trie(VOCAB), make_trie(VOCAB[:300], max_subword_len=2), make_trie(VOCAB[1:])]
FIXED_TOKS = [qc.FastTokenizer(VOCAB), qc.FastTokenizer(VOCAB, byte_fallback=False), qc.FastTokenizer(VOCAB, "_")]
# Objects that modifying calls get too.
SCRATCH_TRIES = [make_trie(VOCAB[:50]), qc.FastPrefixTrie()]
SCRATCH_TOKS = [qc.FastTokenizer(VOCAB[:300]), qc.FastTokenizer()]
FIXED_IDS = {id(o) for o in FIXED_TRIES + FIXED_TOKS}

TRACE = bool(os.environ.get("QUILLSTEM_FUZZ_TRACE"))  # prints every call (to replay a finding)
findings = []  # failures seen where they cannot be raised (finalizers, callbacks)


class Finding(Exception):
    pass


def found(message):
    """Records a finding (a batch may turn the exception into its own message) and raises it."""
    findings.append(message)
    raise Finding(message)


def unraisable(hook_args):
    findings.append(f"unraisable: {hook_args.exc_type.__name__}: {hook_args.exc_value}")


sys.unraisablehook = unraisable


class Program:
    """Reads moves and values from the fuzzer's bytes."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.pending = []  # (call, args, kwargs, result) made on fixed objects with plain arguments
        self.depth = 0
        self.budget = 40  # calls made from finalizers, callbacks and conversions

    def byte(self, n):
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def flag(self):
        return self.fdp.ConsumeBool()

    # ---- values -----------------------------------------------------------
    def text(self):
        k = self.byte(8)
        if k == 0:
            return self.fdp.ConsumeUnicode(self.byte(64))  # any code points, lone surrogates included
        if k == 1:
            return self.fdp.ConsumeUnicodeNoSurrogates(self.byte(64))
        if k == 2:  # long: many ids or one long word
            piece = self.fdp.ConsumeUnicodeNoSurrogates(self.byte(6) + 1) or "zq"
            return (piece + (" " if self.flag() else "")) * self.fdp.ConsumeIntInRange(1, 20000 // len(piece))
        if k == 3:
            return "".join(self.pick(PIECES) for _ in range(self.byte(12)))
        if k == 4:
            s = self.pick(SAMPLES)
            a = self.byte(len(s) + 1)
            return s[a:a + self.byte(len(s) + 1)]
        if k == 5:
            return self.pick(SAMPLES) + self.fdp.ConsumeUnicode(self.byte(8))
        if k == 6:
            return qc.fast_normalize(self.pick(SAMPLES))
        return self.pick(SAMPLES)

    def pick(self, items):
        return items[self.byte(len(items))]

    def texts(self):
        n = self.pick([0, 1, 3, 31, 32, 40, self.byte(80)])
        items = [self.text() if self.byte(4) else self.pick(SAMPLES) for _ in range(n)]
        if n and self.byte(16) == 0:
            items[self.byte(n)] = self.any_value()
        form = self.byte(6)
        if form == 0:
            return tuple(items)
        if form == 1:
            return self.reentering_iter(items)
        if form == 2:
            return LazySeq(self, items)
        return items

    def reentering_iter(self, items):
        for item in items:
            self.maybe_reenter()
            yield item

    def hostile(self, value):
        return Hostile(self, value)

    def any_value(self):
        k = self.byte(22)
        return [
            lambda: None, lambda: True, lambda: False, lambda: 0, lambda: -1, lambda: 2 ** 32, lambda: 2 ** 64 + 1,
            lambda: -(10 ** 30), lambda: math.nan, lambda: math.inf, lambda: -1e308, lambda: b"abc",
            lambda: "a\ud800b", lambda: SubStr(self.text()), lambda: self.texts(), lambda: object(),
            lambda: self.hostile(self.fdp.ConsumeIntInRange(-3, 2 ** 33)), lambda: self.pick(FIXED_TRIES),
            lambda: self.pick(FIXED_TOKS), lambda: {"ab": 1}, lambda: {"ab"}, lambda: self.fdp.ConsumeInt(9),
        ][k]()

    def value(self, kind):
        if self.byte(10) == 0:
            return self.any_value()
        if kind == "text":
            return self.text()
        if kind == "texts":
            return self.texts()
        if kind == "trie":
            return self.pick(FIXED_TRIES + SCRATCH_TRIES)
        if kind == "flag":
            return self.flag()
        if kind == "edges":
            return self.pick([None, 1, 2, 4, 64, self.hostile(3), self.fdp.ConsumeIntInRange(0, 2 ** 40)])
        if kind == "char":
            return self.pick([MS, " ", "_", "\ue000", "\ue001", "ab", "", "\ud800", self.fdp.ConsumeUnicode(1)])
        if kind == "real":
            return self.pick([-1.5, 0.0, -1e300, self.hostile(2), self.fdp.ConsumeFloat()])
        if kind == "index":
            return self.pick([0, 1, 7, 300, 2 ** 32 - 1, self.hostile(5), self.fdp.ConsumeIntInRange(0, 2 ** 33)])
        if kind == "vocab":
            entries = VOCAB[: self.byte(len(VOCAB) + 1)]
            if self.byte(4) == 0 and entries:
                entries = list(entries)
                entries[self.byte(len(entries))] = (self.text(), self.value("real"), self.value("index"))
            return LazySeq(self, entries) if self.flag() else entries
        if kind == "counts":  # short chunks: the runs of a chunk are quadratic in its length by definition
            return {self.text()[:48]: self.value("index") for _ in range(self.byte(6))}
        if kind == "ngram":
            return self.pick([0, 1, 2, 4, 16, self.hostile(3), self.fdp.ConsumeIntInRange(0, 64), 2 ** 64 - 1])
        if kind == "special":
            return self.pick([None, set(), {"ab"}, frozenset({self.text()})])
        raise AssertionError(kind)

    # ---- calls ------------------------------------------------------------
    def call(self):
        name, fn, kinds, required = ENTRY_POINTS[self.byte(len(ENTRY_POINTS))]
        n = self.fdp.ConsumeIntInRange(required, len(kinds)) if self.byte(12) else self.byte(len(kinds) + 2)
        args = [self.value(k) for k in kinds[:n]]
        kwargs = {}
        if self.byte(4) == 0 and args:  # some trailing arguments by keyword
            names = PARAMS[name]
            cut = self.byte(len(args) + 1)
            kwargs = {names[i] if i < len(names) else "bogus": a for i, a in enumerate(args[cut:], cut)}
            args = args[:cut]
        return name, fn, args, kwargs

    def run_call(self, planned, record):
        name, fn, args, kwargs = planned
        if TRACE:
            print(f"{'  ' * self.depth}{name}{tuple(args)!r:.300} {kwargs!r:.200}", file=sys.stderr, flush=True)
        try:
            result = fn(*args, **kwargs)
        except SystemError as e:
            found(f"{name}: SystemError {e}")
        except Finding:
            raise
        except Exception:
            return
        check_type(name, result)
        if record and plain(args) and plain(list(kwargs.values())):
            self.pending.append((name, fn, args, kwargs, normalized(name, result)))

    def maybe_reenter(self):
        if self.depth < 2 and self.armed and self.budget > 0 and self.byte(3) == 0:
            self.budget -= 1
            self.depth += 1
            try:
                self.run_call(self.call(), record=False)
            finally:
                self.depth -= 1

    # ---- re-entry from the collector ---------------------------------------
    armed = False
    held = []

    def drain(self):
        """Empties the free lists of lists, dicts and small tuples: the next
        such object a call makes is a new allocation, where the collector runs."""
        self.held.append(([[] for _ in range(100)], [{} for _ in range(100)], [(i,) for i in range(100)]))

    def arm(self):
        self.armed = True
        self.held = []
        calls = [self.call() for _ in range(self.byte(4) + 1)]
        for planned in calls:
            Cycle(self, planned)
        if self.flag():
            gc.callbacks.append(self.callback)
        if self.flag():
            self.drain()
        gc.set_threshold(1)

    def callback(self, phase, info):
        if phase == "start" and self.armed and self.byte(4) == 0:
            self.inner(self.call())

    def inner(self, planned):
        if self.budget <= 0:
            return
        self.budget -= 1
        try:
            self.run_call(planned, record=False)
        except Finding as e:
            findings.append(str(e))
        if self.flag():
            self.drain()

    def disarm(self):
        self.armed = False
        self.held = []
        if self.callback in gc.callbacks:
            gc.callbacks.remove(self.callback)
        gc.set_threshold(700, 10, 10)


class Cycle:
    """Garbage in a cycle; its finalizer makes a call, and leaves another cycle while armed."""

    def __init__(self, program, planned):
        self.program = program
        self.planned = planned
        self.me = self

    def __del__(self):
        p = self.program
        if p.armed and p.budget > 0:
            p.inner(self.planned)
            Cycle(p, self.planned)


class Hostile:
    """An argument whose conversion calls the module."""

    def __init__(self, program, value):
        self.program = program
        self.value = value

    def __index__(self):
        self.program.maybe_reenter()
        return self.value

    def __float__(self):
        self.program.maybe_reenter()
        return float(self.value)


class LazySeq(collections.abc.Sequence):
    def __init__(self, program, items):
        self.program = program
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if isinstance(i, int) and i % 16 == 0:
            self.program.maybe_reenter()
        return self.items[i]


class SubStr(str):
    pass


def plain(values):
    """Arguments a call can be repeated with: no single-use or re-entering objects, no scratch objects."""
    for v in values:
        if isinstance(v, (qc.FastPrefixTrie, qc.FastTokenizer)):
            if id(v) not in FIXED_IDS:
                return False
        elif isinstance(v, list):
            if not all(type(x) is str for x in v):
                return False
        elif not (v is None or type(v) in (str, bool, int, float)):
            return False
    return True


def spans(r):
    return [(s.token, s.token_id, s.start, s.end) for s in r]


def normalized(name, r):
    if name in ("fast_viterbi_decode", "span attributes"):
        return spans(r)
    if name == "fast_viterbi_decode_batch":
        return [spans(x) for x in r]
    if name == "fast_diagnostic_viterbi":
        return r[2:]
    if name == "fast_diagnostic_batch":
        return sorted((k, v) for k, v in r.items() if k not in ("total", "norm", "pre", "viterbi", "alloc"))
    if name in ("FastPrefixTrie.seg_cache_len", "FastTokenizer", "FastPrefixTrie"):
        return type(r)
    if isinstance(r, float) and math.isnan(r):
        return "nan"
    return r


# The first name part that matches gives the result's type.
RESULT_TYPES = [
    ("diagnostic_batch", dict), ("diagnostic_viterbi", tuple), ("with_alignment", tuple), ("expectations", tuple),
    ("mine", dict), ("normalize", str), ("encode", list), ("decode", list), ("pre_tokenize", list),
    ("common_prefix_search", list), ("contains", bool), ("seg_cache_len", int),
]


def check_type(name, r):
    for key, t in RESULT_TYPES:
        if key in name:
            if not isinstance(r, t):
                found(f"{name} returned {type(r).__name__}")
            return


def span_attributes(text, trie, byte_fallback):
    r = qc.fast_viterbi_decode(text, trie, byte_fallback)
    for s in r:
        (s.token, s.token_id, s.start, s.end)
    return r


NORM = ["space_char", "normalize_unicode", "normalize_unicode_spaces", "normalize_punctuation", "lowercase",
        "collapse_whitespaces", "strip_whitespace"]
NORM_KINDS = ["char"] + ["flag"] * 6
DECODE = (["texts", "trie", "flag", "edges"], ["texts", "trie", "byte_fallback", "max_edges_per_node"])
NATIVE1 = (["text", "trie", "flag"] + NORM_KINDS, ["text", "trie", "byte_fallback"] + NORM)
NATIVEN = (["texts", "trie", "flag"] + NORM_KINDS, ["texts", "trie", "byte_fallback"] + NORM)


def method(cls_objects, attr):
    return lambda obj_index, *a, **k: getattr(cls_objects[obj_index % len(cls_objects)], attr)(*a, **k)


def setter(objects):
    def set_limit(obj_index, value):
        setattr(objects[obj_index % len(objects)], "max_subword_len", value)
    return set_limit


# (name, function, argument kinds, required count); PARAMS holds the keyword names.
ENTRY_POINTS = []
PARAMS = {}


def entry(name, fn, kinds, params, required):
    ENTRY_POINTS.append((name, fn, kinds, required))
    PARAMS[name] = params


for _n in ("fast_viterbi_decode_batch", "fast_encode_tokens_batch", "fast_encode_ids_batch"):
    entry(_n, getattr(qc, _n), *DECODE, 3)
entry("fast_viterbi_decode", qc.fast_viterbi_decode, ["text", "trie", "flag", "edges"],
      ["text", "trie", "byte_fallback", "max_edges_per_node"], 3)
entry("span attributes", span_attributes, ["text", "trie", "flag"], ["text", "trie", "byte_fallback"], 3)
entry("fast_diagnostic_viterbi", qc.fast_diagnostic_viterbi, ["text", "trie", "flag"],
      ["text", "trie", "byte_fallback"], 3)
entry("fast_encode_text_batch", qc.fast_encode_text_batch, ["texts", "trie", "flag", "char"],
      ["texts", "trie", "byte_fallback", "space_char"], 2)
for _n in ("fast_encode_text_native", "fast_encode_text_native_ids"):
    entry(_n, getattr(qc, _n), *NATIVE1, 2)
for _n in ("fast_encode_text_native_batch", "fast_encode_text_native_ids_batch"):
    entry(_n, getattr(qc, _n), *NATIVEN, 2)
entry("fast_forward_backward_expectations", qc.fast_forward_backward_expectations, ["text", "trie", "real"],
      ["text", "trie", "freq"], 3)
for _n in ("fast_normalize", "fast_normalize_with_alignment"):
    entry(_n, getattr(qc, _n), ["text"] + NORM_KINDS, ["text"] + NORM, 1)
entry("fast_mine_ngrams", qc.fast_mine_ngrams, ["counts", "ngram", "special"],
      ["chunk_counts", "max_ngram_length", "special_tokens"], 2)
entry("fast_pre_tokenize", qc.fast_pre_tokenize, ["text"], ["text"], 1)
entry("fast_diagnostic_batch", qc.fast_diagnostic_batch, ["texts", "trie", "flag"],
      ["texts", "trie", "byte_fallback"], 3)
entry("FastPrefixTrie", qc.FastPrefixTrie, ["index"], ["max_subword_len"], 0)
entry("FastTokenizer", qc.FastTokenizer, ["vocab", "char", "flag"], ["vocab", "space_char", "byte_fallback"], 0)
# Methods: the first argument picks the object (reading calls: fixed or scratch; modifying: scratch).
_ALL_TRIES = FIXED_TRIES + SCRATCH_TRIES
_ALL_TOKS = FIXED_TOKS + SCRATCH_TOKS
for _m, _kinds, _params, _req in [("common_prefix_search", ["text"], ["text"], 1),
                                   ("contains", ["text"], ["token"], 1),
                                   ("clear_seg_cache", [], [], 0), ("seg_cache_len", [], [], 0)]:
    entry(f"FastPrefixTrie.{_m}", method(_ALL_TRIES, _m), ["index"] + _kinds, ["obj_index"] + _params, _req + 1)
entry("FastPrefixTrie.insert", method(SCRATCH_TRIES, "insert"), ["index", "text", "real", "index"],
      ["obj_index", "token", "log_p", "token_id"], 4)
entry("FastPrefixTrie.max_subword_len =", setter(SCRATCH_TRIES), ["index", "index"], ["obj_index", "value"], 2)
for _m in ("encode", "encode_ids"):
    entry(f"FastTokenizer.{_m}", method(_ALL_TOKS, _m), ["index", "text"], ["obj_index", "text"], 2)
for _m in ("encode_batch", "encode_ids_batch"):
    entry(f"FastTokenizer.{_m}", method(_ALL_TOKS, _m), ["index", "texts"], ["obj_index", "texts"], 2)
entry("FastTokenizer.from_vocab", method(SCRATCH_TOKS, "from_vocab"), ["index", "vocab"],
      ["obj_index", "vocab"], 2)


def object_of(name, args, kwargs):
    return args[0] if args else kwargs.get("obj_index")


@atheris.instrument_func
def test_one_input(data):
    findings.clear()
    p = Program(data)
    try:
        for _ in range(p.byte(12) + 1):
            if p.fdp.remaining_bytes() == 0:
                break
            move = p.byte(8)
            if move == 0 and not p.armed:
                p.arm()
            elif move == 1 and p.armed:
                p.disarm()
            else:
                p.run_call(p.call(), record=True)
    finally:
        p.disarm()
    # The same calls again, with nothing re-entering: the same results.
    for name, fn, args, kwargs, want in p.pending:
        if name.startswith("FastPrefixTrie.") or name.startswith("FastTokenizer."):
            index = object_of(name, args, kwargs)
            objects = _ALL_TRIES if name.startswith("FastPrefixTrie.") else _ALL_TOKS
            if not isinstance(index, int) or id(objects[index % len(objects)]) not in FIXED_IDS:
                continue
        try:
            got = normalized(name, fn(*args, **kwargs))
        except Exception as e:
            raise Finding(f"{name}: raised {type(e).__name__}: {e} on repeat, returned before") from e
        if repr(got) != repr(want):  # repr: a NaN equals itself
            raise Finding(f"{name}{tuple(args)!r:.200} {kwargs!r:.100}: {got!r:.300} != {want!r:.300}")
    if findings:
        raise Finding("; ".join(findings[:5]))


def main():
    for attr, f in list(vars(Program).items()):
        if callable(f) and hasattr(f, "__code__"):
            setattr(Program, attr, atheris.instrument_func(f))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
