"""Stress and fault tests: shared objects under many threads with writers that
conflict, several parallel batches at once, fork while the pool is busy, the
segmentation cache past its bound, a large vocabulary through every entry
point, very long texts, and the inputs that stall or crash other tokenizers.
Each test is bounded in work, not timed."""
import ctypes
import glob
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillstem_core as qc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MS = "\u2581"
BORROW_ERRORS = ("Already borrowed", "Already mutably borrowed")
UNDER_SANITIZER = bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan"))


def corpus_lines():
    """The multilingual corpus without the lines the fused encoders refuse."""
    import unicodedata
    with open(os.path.join(ROOT, "tests", "data", "multilingual.txt"), encoding="utf-8") as f:
        return [line for line in f.read().splitlines()
                if line.strip() and "\ue000" not in line and "\ue001" not in line
                and "<|" not in unicodedata.normalize("NFKC", line)]


def build_vocab(lines, seed=7):
    """Every character of the normalized corpus plus its frequent 2- to
    4-grams, ids 0..n-1 with "<|unk|>" first: the corpus is fully covered."""
    rng = random.Random(seed)
    counts = {}
    for line in lines:
        norm = qc.fast_normalize(line)
        for n in (1, 2, 3, 4):
            for i in range(len(norm) - n + 1):
                g = norm[i:i + n]
                counts[g] = counts.get(g, 0) + 1
    # The space and line feed too, for the simple pipeline and joined lines.
    tokens = sorted({g for g, c in counts.items() if len(g) == 1 or c >= 2} | {" ", "\n"})
    vocab = [("<|unk|>", 0.0, 0)]
    for i, t in enumerate(tokens, start=1):
        vocab.append((t, -rng.uniform(1.0, 12.0) - len(t) * 0.1, i))
    return vocab


def make_trie(vocab):
    trie = qc.FastPrefixTrie()
    for tok, score, tid in vocab:
        trie.insert(tok, score, tid)
    return trie


def flat_library():
    # The extension module exports the flat interface too; QUILLSTEM_LIB
    # points at a separate libquillstem.so when one is to be tested.
    lib = ctypes.CDLL(os.environ.get("QUILLSTEM_LIB") or qc.__file__)
    u32p = ctypes.POINTER(ctypes.c_uint32)
    lib.quillstem_create.argtypes = [ctypes.c_char_p]
    lib.quillstem_create.restype = ctypes.c_void_p
    lib.quillstem_destroy.argtypes = [ctypes.c_void_p]
    lib.quillstem_destroy.restype = None
    lib.quillstem_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.POINTER(u32p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_encode.restype = ctypes.c_int32
    lib.quillstem_free_tokens.argtypes = [u32p, ctypes.c_size_t]
    lib.quillstem_free_tokens.restype = None
    lib.quillstem_export_gguf_vocab.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                                                ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_export_gguf_vocab.restype = ctypes.c_int32
    lib.quillstem_free_buffer.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t]
    lib.quillstem_free_buffer.restype = None
    return lib


class FlatHandle:
    def __init__(self, lib, vocab):
        self.lib = lib
        self.ptr = lib.quillstem_create(json.dumps([list(e) for e in vocab]).encode())
        assert self.ptr, "quillstem_create refused the vocabulary"

    def encode(self, text):
        data = text.encode() if isinstance(text, str) else text
        ids = ctypes.POINTER(ctypes.c_uint32)()
        count = ctypes.c_size_t(0)
        rc = self.lib.quillstem_encode(self.ptr, data, len(data), ctypes.byref(ids), ctypes.byref(count))
        try:
            if rc != 0:
                return rc, None
            # One copy through a typed array instead of count index calls.
            arr = (ctypes.c_uint32 * count.value).from_address(ctypes.addressof(ids.contents)) if count.value else []
            return rc, list(arr)
        finally:
            self.lib.quillstem_free_tokens(ids, count.value)

    def close(self):
        self.lib.quillstem_destroy(self.ptr)
        self.ptr = None


@pytest.fixture(scope="module")
def lines():
    return corpus_lines()


@pytest.fixture(scope="module")
def vocab(lines):
    return build_vocab(lines)


@pytest.fixture(scope="module")
def lib():
    return flat_library()


def check_only_borrow_errors(errors):
    assert all(any(m in str(e) for m in BORROW_ERRORS) for e in errors), errors[:3]


# ---- shared objects under threads with conflicting writers ---------------------------------


def test_threads_share_tokenizer_and_trie_while_writers_conflict(lines, vocab):
    texts = [(lines[i % len(lines)] + " ") * (1 + i % 3) for i in range(64)]
    # The decode functions take text that is already normalized.
    norm = {t: qc.fast_normalize(t) for t in texts}
    ntexts = [norm[t] for t in texts]
    tok = qc.FastTokenizer(vocab)
    trie = make_trie(vocab)
    ref_tok = qc.FastTokenizer(vocab)
    ref_trie = make_trie(vocab)
    calls = {
        "encode": (lambda t: tok.encode(t), lambda t: ref_tok.encode(t)),
        "encode_ids": (lambda t: tok.encode_ids(t), lambda t: ref_tok.encode_ids(t)),
        "native": (lambda t: qc.fast_encode_text_native(t, trie), lambda t: qc.fast_encode_text_native(t, ref_trie)),
        "viterbi": (lambda t: [s.token for s in qc.fast_viterbi_decode(norm[t], trie, True)],
                    lambda t: [s.token for s in qc.fast_viterbi_decode(norm[t], ref_trie, True)]),
    }
    batch_calls = {
        "encode_batch": (lambda b: tok.encode_batch(b), lambda b: ref_tok.encode_batch(b)),
        "encode_ids_batch": (lambda b: tok.encode_ids_batch(b), lambda b: ref_tok.encode_ids_batch(b)),
        "native_batch": (lambda b: qc.fast_encode_text_native_ids_batch(b, trie),
                         lambda b: qc.fast_encode_text_native_ids_batch(b, ref_trie)),
        "ids_batch": (lambda b: qc.fast_encode_ids_batch(ntexts, trie, True),
                      lambda b: qc.fast_encode_ids_batch(ntexts, ref_trie, True)),
        "text_batch": (lambda b: qc.fast_encode_text_batch(b, trie), lambda b: qc.fast_encode_text_batch(b, ref_trie)),
    }
    expected = {name: [ref(t) for t in texts] for name, (_, ref) in calls.items()}
    expected_batch = {name: ref(texts) for name, (_, ref) in batch_calls.items()}

    failures, borrow_errors, done = [], [], threading.Event()
    deadline = time.monotonic() + 4.0

    def reader(seed):
        rng = random.Random(seed)
        for _ in range(60):
            if time.monotonic() > deadline:
                break
            try:
                if rng.random() < 0.5:
                    name = rng.choice(list(batch_calls))
                    if batch_calls[name][0](texts) != expected_batch[name]:
                        failures.append(name)
                else:
                    name = rng.choice(list(calls))
                    i = rng.randrange(len(texts))
                    if calls[name][0](texts[i]) != expected[name][i]:
                        failures.append(name)
            except RuntimeError as e:
                borrow_errors.append(e)
            except Exception as e:  # anything else is a fault
                failures.append(repr(e))

    def writer():
        present = vocab[1::7]
        while not done.is_set():
            for tok_text, score, tid in present[:50]:
                try:
                    trie.insert(tok_text, score, tid)  # already there: same score and id
                except RuntimeError as e:
                    borrow_errors.append(e)
            try:
                tok.from_vocab(vocab)  # the same vocabulary again
            except RuntimeError as e:
                borrow_errors.append(e)
            time.sleep(0.0005)

    readers = [threading.Thread(target=reader, args=(s,)) for s in range(4)]
    writers = [threading.Thread(target=writer) for _ in range(2)]
    for th in readers + writers:
        th.start()
    for th in readers:
        th.join()
    done.set()
    for th in writers:
        th.join()
    assert failures == []
    check_only_borrow_errors(borrow_errors)
    # Nothing was changed by all this.
    assert tok.encode_ids_batch(texts) == expected_batch["encode_ids_batch"]
    assert qc.fast_encode_ids_batch(ntexts, trie, True) == expected_batch["ids_batch"]


def test_parallel_batches_from_several_threads_at_once(lines, vocab):
    trie = make_trie(vocab)
    tok = qc.FastTokenizer(vocab)
    batches = [[lines[(i + k) % len(lines)] for i in range(40 + 7 * k)] for k in range(6)]
    fns = [
        lambda b: qc.fast_encode_text_native_ids_batch(b, trie),
        lambda b: qc.fast_encode_text_native_batch(b, trie, lowercase=True),
        lambda b: qc.fast_encode_text_batch(b, trie),
        lambda b: qc.fast_encode_tokens_batch([qc.fast_normalize(t) for t in b], trie, True),
        lambda b: [[(s.token, s.start, s.end) for s in r]
                   for r in qc.fast_viterbi_decode_batch([qc.fast_normalize(t) for t in b], trie, True)],
        lambda b: tok.encode_ids_batch(b),
    ]
    expected = [[fn([t])[0] for t in b] for fn, b in zip(fns, batches)]
    failures = []

    def run(k):
        for _ in range(8):
            got = fns[k](batches[k])
            if got != expected[k]:
                failures.append(k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(fns))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def test_fork_while_other_threads_run_parallel_batches():
    # Busy threads keep storing new words, so the cache lock is often held
    # by a worker at the moment of fork(); the child must not inherit it held.
    letters = [(c, -2.0, i) for i, c in enumerate("abcde")]
    trie = make_trie(letters)
    words = numeral_words(0, 200_000)
    child_batch = words[:3000]
    expected = [[s.token_id for s in qc.fast_viterbi_decode(w, trie, True, 64)] for w in child_batch]
    stop = threading.Event()

    def busy(offset):
        k = offset
        while not stop.is_set():
            qc.fast_encode_ids_batch(words[k:k + 5000], trie, True)
            k = (k + 5000) % 195_000

    threads = [threading.Thread(target=busy, args=(o,)) for o in (0, 100_000)]
    for th in threads:
        th.start()
    try:
        for _ in range(12):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                signal.alarm(60)  # a hung child ends itself with SIGALRM
                ok = False
                try:
                    ok = qc.fast_encode_ids_batch(child_batch, trie, True) == expected
                finally:
                    os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "child failed or hung after fork"
    finally:
        stop.set()
        for th in threads:
            th.join()


FORK_WITH_TWO_COPIES = r"""
import ctypes, os, sys
lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
lib.quillstem_create.argtypes = [ctypes.c_char_p]
lib.quillstem_create.restype = ctypes.c_void_p
assert lib.quillstem_create(b'[["<|unk|>", 0, 0], ["a", -1, 1]]')
import quillstem_core as qc
trie = qc.FastPrefixTrie()
trie.insert("a", -1.0, 1)
assert qc.fast_encode_text_native_ids("a", trie) == [1]
pid = os.fork()
if pid == 0:
    os._exit(0)
_, status = os.waitpid(pid, 0)
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)
"""


def test_fork_with_the_library_and_the_module_loaded_globally():
    # Two copies of the core in one process, both holding segmentation caches,
    # with their symbols visible to each other: each copy must set up its own
    # fork handling once, or fork() waits forever.
    lib_path = os.environ.get("QUILLSTEM_LIB")
    if not lib_path:
        found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "libquillstem.so")), key=os.path.getmtime)
        if not found:
            pytest.skip("libquillstem.so not built (set QUILLSTEM_LIB or build into build/<dir>/)")
        lib_path = found[-1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        done = subprocess.run([sys.executable, "-c", FORK_WITH_TWO_COPIES, lib_path], env=env, timeout=120,
                              capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.fail("fork() never returned with both copies of the core loaded")
    assert done.returncode == 0, done.stderr


# ---- the segmentation cache past its bound ---------------------------------------------


def numeral_words(start, n):
    """Distinct words over "abcde" (base-5 numerals, lowest digit first)."""
    out = []
    for i in range(start, start + n):
        w = []
        while True:
            w.append("abcde"[i % 5])
            i //= 5
            if i == 0:
                break
        out.append("".join(w))
    return out


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_cache_refilled_past_its_bound_stays_bounded():
    letters = [(c, -2.0, i) for i, c in enumerate("abcde")] + [("ab", -3.0, 5), ("cd", -3.0, 6), (MS, -1.0, 7)]
    trie = make_trie(letters)
    tok = qc.FastTokenizer(letters)
    rss = []
    for rnd in range(4):
        words = numeral_words(rnd * 130_000, 130_000)
        texts = [" ".join(words[i:i + 100]) for i in range(0, len(words), 100)]
        got = qc.fast_encode_ids_batch(words, trie, True)
        assert len(got) == len(words) and all(got)
        assert 0 < trie.seg_cache_len() <= 100_000
        assert len(tok.encode_ids_batch(texts)) == len(texts)
        rss.append(rss_bytes())
    # A spot check that cached results are still right.
    for w in numeral_words(0, 50) + numeral_words(500_000, 50):
        assert qc.fast_encode_ids_batch([w], trie, True) == [[s.token_id for s in qc.fast_viterbi_decode(w, trie, True, 64)]]
    if not UNDER_SANITIZER:
        # After the first fill the caches are dropped and refilled whole: the
        # process must not keep growing with every round.
        assert rss[-1] - rss[0] < 96 * 2**20, [r >> 20 for r in rss]


# The worst case of the cache's bound: words of about 1 KB that fall back to
# byte tokens entirely (four-byte characters outside every vocabulary), a
# fresh process each, so that memory freed earlier cannot hide what a cache
# full of them takes.
HOSTILE_CACHE = r"""
import json, os, random, sys
import quillstem_core as qc

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

path, n = sys.argv[1], int(sys.argv[2])
prefix = "\u2581" if path == "trie" else ""

# 255 characters of four bytes (1,020 bytes, 1,023 with the metaspace in
# front), made a hundred at a time and dropped after encoding, so that the
# UTF-8 form a str keeps once asked for it is not counted.
def words(first, count):
    rng = random.Random(first)
    return [prefix + "".join(chr(rng.randrange(0x20000, 0x2A6D0)) for _ in range(255)) for _ in range(count)]

vocab = [("<|unk|>", 0.0, 0), ("\u2581", -1.0, 1)] + [("<0x%02X>" % b, -5.0, 2 + b) for b in range(256)]
if path == "tokenizer":
    tok = qc.FastTokenizer(vocab)
    encode = tok.encode_ids_batch
else:
    tok = qc.FastPrefixTrie()
    for t, score, i in vocab:
        tok.insert(t, score, i)
    encode = lambda texts: qc.fast_encode_ids_batch(texts, tok, True)
first = encode(words(0, 100))
before = rss()
for i in range(0, n, 100):
    encode(words(i, 100))
grown = rss() - before
cached = tok.seg_cache_len() if path == "trie" else n
again = encode(words(0, 100))
print(json.dumps({"per_word": grown / n, "cached": cached, "same": again == first,
                  "tokens": len(first[0])}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")) or UNDER_SANITIZER,
                    reason="a sanitizer's allocator keeps its own accounts of memory")
@pytest.mark.parametrize("path", ["tokenizer", "trie"])
def test_cache_of_byte_token_words_stays_compact(path):
    n = 20_000
    done = subprocess.run([sys.executable, "-c", HOSTILE_CACHE, path, str(n)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout)
    assert r["same"] and r["tokens"] == 4 * 255 + (path == "trie")
    assert r["cached"] == n
    # 1,021 ids, 1,021 steps of two bytes and the word's 1,023 bytes make
    # about 7.2 KB; at most 8 KB each keeps a full cache under 1 GB.
    assert r["per_word"] <= 8192, r


# ---- a 100,000-token vocabulary through every entry point -------------------------------


def test_hundred_thousand_token_vocabulary_everywhere(lib, tmp_path, lines):
    rng = random.Random(11)
    alphabet = "abcdefghijklmnopqrstuvwxyzéßжя中文" + MS
    tokens = {"<|unk|>", " "} | set(alphabet)
    while len(tokens) < 100_000:
        tokens.add("".join(rng.choice(alphabet) for _ in range(rng.randint(2, 8))))
    vocab = [(t, -rng.uniform(1, 20), i) for i, t in enumerate(sorted(tokens))]
    text = " ".join("".join(rng.choice(alphabet[:-1]) for _ in range(rng.randint(1, 12))) for _ in range(3000))
    norm = qc.fast_normalize(text)

    trie = make_trie(vocab)
    tok = qc.FastTokenizer(vocab)
    handle = FlatHandle(lib, vocab)
    try:
        ids = tok.encode_ids(text)
        pieces = tok.encode(text)
        assert "".join(pieces) == norm
        assert qc.fast_encode_text_native_ids(text, trie) == ids
        assert qc.fast_encode_text_native(text, trie) == pieces
        assert qc.fast_encode_text_native_ids_batch([text] * 33, trie) == [ids] * 33
        assert tok.encode_ids_batch([text, text]) == [ids, ids]
        assert handle.encode(text) == (0, ids)
        spans = qc.fast_viterbi_decode(norm, trie, True)
        assert "".join(s.token for s in spans) == norm
        assert qc.fast_encode_tokens_batch([norm] * 32, trie, True) == [[s.token for s in spans]] * 32
        assert len(qc.fast_encode_text_batch([text], trie)[0]) > 0
        counts, log_z = qc.fast_forward_backward_expectations(norm[:2000], trie, 1.0)
        assert counts and log_z < 0
        assert qc.fast_diagnostic_viterbi(norm[:2000], trie, True)[2] > 0
        assert qc.fast_diagnostic_batch([text] * 4, trie, True)
    finally:
        handle.close()
    # The export of the same vocabulary (object form, id order shuffled).
    path = tmp_path / "big.json"
    entries = [[t, s, i] for t, s, i in vocab]
    rng.shuffle(entries)
    path.write_text(json.dumps({"vocab": entries}), encoding="utf-8")
    buf = ctypes.POINTER(ctypes.c_uint8)()
    length = ctypes.c_size_t(0)
    assert lib.quillstem_export_gguf_vocab(os.fsencode(path), ctypes.byref(buf), ctypes.byref(length)) == 0
    try:
        stream = ctypes.string_at(buf, length.value)
    finally:
        lib.quillstem_free_buffer(buf, length.value)
    assert stream[:4] == b"GGUF" and all(t.encode() in stream for t in ("<|unk|>", vocab[-1][0]))


# ---- very long texts --------------------------------------------------------------------


def test_tens_of_megabytes_of_text(lib, lines, vocab):
    # The block starts with a letter and ends with a line feed, so the
    # pre-token cuts of the long text are those of the blocks, repeated.
    block = "\n".join(lines) + "\n"
    assert block[0].isalpha()
    reps = (20 * 2**20) // len(block.encode()) + 1
    text = block * reps
    trie = make_trie(vocab)
    tok = qc.FastTokenizer(vocab)
    one = tok.encode_ids(block)
    assert tok.encode_ids(text) == one * reps
    assert qc.fast_encode_text_native_ids(text, trie) == one * reps
    handle = FlatHandle(lib, vocab)
    try:
        # The flat interface cuts with the pattern alone, without grapheme
        # snapping, so it is compared with its own result for the block.
        rc, flat_one = handle.encode(block)
        assert rc == 0 and handle.encode(text) == (0, flat_one * reps)
    finally:
        handle.close()
    simple = qc.fast_encode_text_batch([block], trie)[0]
    assert qc.fast_encode_text_batch([text], trie) == [simple * reps]


# ---- inputs known to stall or crash tokenizers ------------------------------------------

STALL_VOCAB = [("<|unk|>", 0.0, 0), ("^", -2.0, 1), ("^^", -3.0, 2), ("a", -5.0, 3), ("aa", -9.0, 4),
               ("aaaa", -6.0, 5), (".", -2.0, 6), ("\r", -4.0, 7), ("\n", -4.0, 8), ("\r\n", -3.0, 9),
               ("\u0301", -1.0, 10), (MS, -1.0, 11)]
STALL_IDS = {t: i for t, _, i in STALL_VOCAB}

# text, tokens under the full pattern (every path but two), tokens under the
# simple pattern (fast_encode_text_batch), tokens of a Viterbi decode of the
# whole text as one word (the decode functions).
STALL_CASES = {
    # single other characters: one pre-token each under the full pattern,
    # one run under the simple pattern.
    "a million carets": ("^" * 1_000_000, ["^"] * 1_000_000, ["^^"] * 500_000, ["^^"] * 500_000),
    # one word of 1.3 million letters
    "1.3 million a": ("a" * 1_300_000, ["aaaa"] * 325_000, ["aaaa"] * 325_000, ["aaaa"] * 325_000),
    # one whitespace run
    "only CR LF": ("\r\n" * 500_000, ["\r\n"] * 500_000, ["\r\n"] * 500_000, ["\r\n"] * 500_000),
    # a word and a single character, alternating, along an e-mail-like run
    "a megabyte of a.a.a.": ("a." * 524_288, ["a", "."] * 524_288, ["a", "."] * 524_288, ["a", "."] * 524_288),
    # one grapheme cluster of marks with no base
    "a megabyte of combining marks": ("\u0301" * 524_288, ["\u0301"] * 524_288, ["\u0301"] * 524_288,
                                      ["\u0301"] * 524_288),
}


@pytest.fixture(scope="module")
def stall_trie():
    return make_trie(STALL_VOCAB)


@pytest.mark.parametrize("case", list(STALL_CASES))
def test_stall_inputs_through_every_encode_path(case, stall_trie, lib):
    text, full, simple, whole = STALL_CASES[case]
    full_ids = [STALL_IDS[t] for t in full]
    trie = stall_trie
    tok = qc.FastTokenizer(STALL_VOCAB)
    assert tok.encode(text) == full
    assert tok.encode_ids(text) == full_ids
    assert tok.encode_batch([text]) == [full]
    assert tok.encode_ids_batch([text, "^"]) == [full_ids, [1]]
    assert qc.fast_encode_text_native(text, trie) == full
    assert qc.fast_encode_text_native_ids(text, trie) == full_ids
    # 32 texts: the parallel path
    batch = [text] + ["a"] * 31
    assert qc.fast_encode_text_native_batch(batch, trie)[0] == full
    assert qc.fast_encode_text_native_ids_batch(batch, trie)[0] == full_ids
    assert qc.fast_encode_text_batch([text], trie) == [[STALL_IDS[t] for t in simple]]
    assert qc.fast_encode_tokens_batch([text], trie, True) == [whole]
    assert qc.fast_encode_ids_batch(batch, trie, True)[0] == [STALL_IDS[t] for t in whole]
    spans = qc.fast_viterbi_decode(text, trie, True)
    assert len(spans) == len(whole) and spans[-1].end == len(text) and spans[-1].token == whole[-1]
    assert len(qc.fast_pre_tokenize(text)) >= 1
    handle = FlatHandle(lib, STALL_VOCAB)
    try:
        assert handle.encode(text) == (0, full_ids)
    finally:
        handle.close()
