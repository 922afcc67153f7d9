"""The quillstem-tools command: encode, train, decode, export-gguf, the token files and the Ray path."""
import gzip
import json
import os
import resource
import signal
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import quillstem_core as qc
from quillstem_tools import cli, load_tokens
from test_decode_ids import unescape

ROOT = Path(__file__).resolve().parents[2]
VOCAB = ROOT / "data" / "default_vocab.json"
TEXT = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")
LINES = [line for line in TEXT.splitlines() if line.strip()]
# What --split line makes of TEXT: cut at "\n" only (U+2028 and the like stay inside a line), empty lines dropped.
LINE_DOCS = [line.removesuffix("\r") for line in TEXT.split("\n") if line.removesuffix("\r")]

pytestmark = pytest.mark.skipif(not VOCAB.exists(), reason="no data/default_vocab.json")


@pytest.fixture(scope="module")
def tok():
    return qc.FastTokenizer([tuple(e) for e in json.loads(VOCAB.read_text(encoding="utf-8"))])


def run(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out = capsys.readouterr()
    return rc, out.out, out.err


def encode(capsys, *argv, vocab=VOCAB):
    return run(capsys, "encode", *argv, "--vocab", vocab, "--quiet")


def leftovers(prefix):
    """Files under the prefix's name: the outputs and any temporary files."""
    prefix = Path(prefix)
    return sorted(p.name for p in prefix.parent.glob(prefix.name + ".*"))


def documents(prefix):
    ids, offsets = load_tokens(prefix)
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


# ---- the reader and the output -----------------------------------------------------------

@pytest.fixture
def mixed_corpus(tmp_path):
    """A directory of every kind of input, a symlink to a file already there, and a file the walk skips."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import zstandard
    d = tmp_path / "corpus"
    (d / "sub").mkdir(parents=True)
    blocks = ["\n".join(LINES[i:i + 3]) for i in range(0, 12, 3)]
    (d / "a.txt").write_text("\n\n".join(blocks) + "\n", encoding="utf-8")
    (d / "b.txt.gz").write_bytes(gzip.compress(("\n\n\n".join(LINES[12:15]) + "\n").encode()))
    (d / "sub" / "c.jsonl").write_text(
        "".join(json.dumps({"id": i, "text": t}) + "\n" for i, t in enumerate(LINES[15:20])), encoding="utf-8")
    (d / "sub" / "d.jsonl.zst").write_bytes(zstandard.ZstdCompressor().compress(
        "".join(json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in LINES[20:23]).encode()))
    pq.write_table(pa.table({"text": LINES[23:27], "n": list(range(4))}), d / "sub" / "e.parquet")
    (d / "z.dat").write_bytes(b"\x00\x01")
    os.symlink(d / "a.txt", d / "sub" / "link.txt")
    os.symlink(d, d / "sub" / "loop")  # a directory cycle: walked once
    expected = blocks + LINES[12:27]  # in sorted path order: a.txt, b.txt.gz, sub/c, sub/d, sub/e
    return d, expected


def test_encode_gives_each_document_its_encode_ids(mixed_corpus, tmp_path, capsys, tok):
    corpus, texts = mixed_corpus
    out = tmp_path / "tokens"
    rc, _, err = run(capsys, "encode", corpus, "--vocab", VOCAB, "--output", out, "--split", "blank")
    assert rc == 0, err
    assert documents(out) == [tok.encode_ids(t) for t in texts]
    ids, offsets = load_tokens(out)
    assert isinstance(ids, np.memmap) and ids.dtype == np.uint16 and offsets.dtype == np.uint64
    assert offsets[0] == 0 and len(offsets) == len(texts) + 1
    assert leftovers(out) == ["tokens.bin", "tokens.idx"]
    # it says what it read and skipped, and sums up the run
    assert "reading 5 files" in err
    assert "link.txt (same file as" in err and "z.dat (not .txt, .jsonl or .parquet)" in err
    assert "loop (directory already walked)" in err
    assert f"{len(texts)} documents" in err and "bytes per token" in err and "tokens/s" in err


def test_token_files_byte_for_byte(tmp_path, capsys, tok):
    (tmp_path / "in.txt").write_text("hello world\n\nzweite Zeile\n", encoding="utf-8")
    rc, _, _ = encode(capsys, tmp_path / "in.txt", "--output", tmp_path / "t", "--split", "blank")
    assert rc == 0
    a, b = tok.encode_ids("hello world"), tok.encode_ids("zweite Zeile")
    assert (tmp_path / "t.bin").read_bytes() == np.array(a + b, dtype="<u2").tobytes()
    ids = np.array(a + b, dtype="<u2").tobytes()
    offsets = np.array([0, len(a), len(a) + len(b)], dtype="<u8").tobytes()
    header = (b"QSTOKIDX" + (2).to_bytes(4, "little") + (2).to_bytes(4, "little") + (2).to_bytes(8, "little")
              + len(ids).to_bytes(8, "little") + zlib.crc32(ids).to_bytes(4, "little")
              + zlib.crc32(offsets).to_bytes(4, "little"))
    assert (tmp_path / "t.idx").read_bytes() == header + offsets


@pytest.mark.parametrize("split, docs", [
    ("file", ["one\r\ntwo\n\n\nthree\n"]),
    ("line", ["one", "two", "three"]),
    ("blank", ["one\ntwo", "three"]),
])
def test_split_modes(tmp_path, capsys, tok, split, docs):
    (tmp_path / "in.txt").write_bytes(b"one\r\ntwo\n\n\nthree\n")
    rc, _, err = encode(capsys, tmp_path / "in.txt", "--output", tmp_path / "t", "--split", split)
    assert rc == 0, err
    assert documents(tmp_path / "t") == [tok.encode_ids(d) for d in docs]


@pytest.mark.parametrize("eos, dtype", [(3, np.uint16), (70000, np.uint32)])
def test_eos_after_each_document_and_id_width(tmp_path, capsys, tok, eos, dtype):
    (tmp_path / "in.txt").write_text("a b\nc\n\nd\n", encoding="utf-8")
    rc, _, _ = encode(capsys, tmp_path / "in.txt", "--output", tmp_path / "t", "--split", "line", "--eos", eos)
    assert rc == 0
    assert documents(tmp_path / "t") == [tok.encode_ids(t) + [eos] for t in ["a b", "c", "d"]]
    assert load_tokens(tmp_path / "t")[0].dtype == dtype


def test_standard_input_and_module_entry_point(tmp_path):
    r = subprocess.run([sys.executable, "-m", "quillstem_tools", "encode", "-", "--vocab", str(VOCAB),
                        "--output", str(tmp_path / "t"), "--split", "line"],
                       input="erste\nzweite\n".encode(), capture_output=True)
    assert r.returncode == 0, r.stderr
    assert len(documents(tmp_path / "t")) == 2
    assert b"2 documents" in r.stderr
    # the console script is installed beside the interpreter
    script = Path(sys.executable).parent / "quillstem-tools"
    assert subprocess.run([str(script), "--version"], capture_output=True, text=True).stdout.startswith(
        "quillstem-tools 0.1.0")


def test_output_is_identical_for_any_number_of_threads(tmp_path):
    corpus = tmp_path / "c.txt"
    corpus.write_text(TEXT * 20, encoding="utf-8")
    outputs = []
    for threads in ("1", "2", "5"):
        prefix = tmp_path / f"t{threads}"
        env = dict(os.environ, QUILLSTEM_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-m", "quillstem_tools", "encode", str(corpus), "--vocab", str(VOCAB),
                            "--output", str(prefix), "--split", "line", "-q"], env=env, capture_output=True)
        assert r.returncode == 0, r.stderr
        outputs.append((prefix.with_suffix(".bin").read_bytes(), prefix.with_suffix(".idx").read_bytes()))
    assert outputs[0] == outputs[1] == outputs[2]


def test_batches_are_cut_without_changing_the_ids(tmp_path, capsys, tok):
    from quillstem_tools.encode import encode_corpus
    (tmp_path / "in.txt").write_text(TEXT, encoding="utf-8")
    encode_corpus([tmp_path / "in.txt"], VOCAB, tmp_path / "small", split="line", quiet=True, batch_bytes=50)
    assert documents(tmp_path / "small") == [tok.encode_ids(t) for t in LINE_DOCS]


# ---- errors ------------------------------------------------------------------------------

def _bad_inputs(d):
    """(name, argv, message): each input that must fail with its one-line message."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import zstandard
    (d / "empty").mkdir()
    (d / "empty" / "notes.md").write_text("x")
    (d / "blank.txt").write_bytes(b"")
    (d / "bad.txt").write_bytes("caf\u00e9 ok\n".encode() + b"caf\xe9\n")
    (d / "trunc.txt.gz").write_bytes(gzip.compress(TEXT.encode())[:-20])
    (d / "trunc.jsonl.zst").write_bytes(zstandard.ZstdCompressor().compress(b'{"text": "abc"}\n' * 1000)[:-9])
    (d / "nofield.jsonl").write_text('{"text": "a"}\n{"body": "b"}\n')
    (d / "number.jsonl").write_text('{"text": 7}\n')
    (d / "notjson.jsonl").write_text('{"text": "a"\n')
    pq.write_table(pa.table({"body": ["a"]}), d / "nocol.parquet")
    (d / "vocab.json").write_text('[["a", -1.0, 0]')
    (d / "ok.txt").write_text("fine\n")
    return [
        ("missing file", [d / "missing.txt"], "cannot read " + str(d / "missing.txt") + ": No such file"),
        ("no text", [d / "empty"], "found no text to read in no files (skipped 1:"),
        ("empty file", [d / "blank.txt"], "found no text to read in 1 file"),
        ("invalid UTF-8", [d / "bad.txt"], f"{d / 'bad.txt'}: invalid UTF-8 at byte 12"),
        ("truncated gzip", [d / "trunc.txt.gz"], "compressed data ends early"),
        ("truncated zstd", [d / "trunc.jsonl.zst"], "compressed data ends early"),
        ("missing field", [d / "nofield.jsonl"], "line 2 has no field 'text'"),
        ("not a string", [d / "number.jsonl"], "line 1: field 'text' is int, not a string"),
        ("not JSON", [d / "notjson.jsonl"], "line 1 is not JSON"),
        ("missing column", [d / "nocol.parquet"], "no column 'text' (columns: body)"),
        ("bad vocabulary", [d / "ok.txt", "--vocab", d / "vocab.json"], "bad vocabulary " + str(d / "vocab.json")),
        ("missing vocabulary", [d / "ok.txt", "--vocab", d / "nope.json"], "bad vocabulary"),
    ]


def test_each_error_is_one_line_and_leaves_nothing(tmp_path, capsys):
    for name, argv, message in _bad_inputs(tmp_path):
        out = tmp_path / "out" / "t"
        out.parent.mkdir(exist_ok=True)
        rc, _, err = run(capsys, "encode", *argv[:1], "--vocab", VOCAB, *argv[1:], "--output", out, "-q")
        assert rc == 1, name
        assert err.startswith("quillstem-tools: ") and err.count("\n") == 1, (name, err)
        assert message in err, (name, err)
        assert leftovers(out) == [], name
    rc, _, err = encode(capsys, tmp_path / "ok.txt", "--output", tmp_path / "no" / "such" / "dir" / "t")
    assert rc == 1 and "does not exist" in err and err.count("\n") == 1
    (tmp_path / "x.idx").mkdir()  # the final rename cannot replace a directory
    rc, _, err = encode(capsys, tmp_path / "ok.txt", "--output", tmp_path / "x")
    assert rc == 1 and err.startswith(f"quillstem-tools: cannot write {tmp_path / 'x'}") and err.count("\n") == 1
    assert leftovers(tmp_path / "x") == ["x.idx"]
    if os.geteuid() != 0:  # root writes anywhere
        (tmp_path / "ro").mkdir(mode=0o500)
        rc, _, err = encode(capsys, tmp_path / "ok.txt", "--output", tmp_path / "ro" / "t")
        assert rc == 1 and "cannot write" in err and "Permission denied" in err and leftovers(tmp_path / "ro" / "t") == []


@pytest.mark.parametrize("policy, texts", [("skip", ["café ok"]), ("replace", ["café ok", "caf\ufffd"])])
def test_invalid_utf8_policies(tmp_path, capsys, tok, policy, texts):
    (tmp_path / "bad.txt").write_bytes("caf\u00e9 ok\n".encode() + b"caf\xe9\n")
    rc, _, err = run(capsys, "encode", tmp_path / "bad.txt", "--vocab", VOCAB, "--output", tmp_path / "t",
                     "--split", "line", "--errors", policy)
    assert rc == 0
    assert documents(tmp_path / "t") == [tok.encode_ids(t) for t in texts]
    assert ("1 skipped: 1 invalid UTF-8)" in err) == (policy == "skip")


def test_a_failed_run_keeps_the_previous_output(tmp_path, capsys):
    (tmp_path / "ok.txt").write_text("fine\n")
    assert encode(capsys, tmp_path / "ok.txt", "--output", tmp_path / "t")[0] == 0
    before = (tmp_path / "t.bin").read_bytes(), (tmp_path / "t.idx").read_bytes()
    (tmp_path / "bad.jsonl").write_text('{"x": 1}\n')
    assert encode(capsys, tmp_path / "ok.txt", tmp_path / "bad.jsonl", "--output", tmp_path / "t")[0] == 1
    assert ((tmp_path / "t.bin").read_bytes(), (tmp_path / "t.idx").read_bytes()) == before
    assert leftovers(tmp_path / "t") == ["t.bin", "t.idx"]


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def test_a_full_disk_fails_cleanly(tmp_path):
    (tmp_path / "c.txt").write_text(TEXT * 5, encoding="utf-8")
    r = subprocess.run([sys.executable, "-m", "quillstem_tools", "encode", str(tmp_path / "c.txt"),
                        "--vocab", str(VOCAB), "--output", str(tmp_path / "t"), "--split", "line", "-q"],
                       capture_output=True, text=True, preexec_fn=_limit_file_size)
    assert r.returncode == 1
    assert r.stderr.startswith("quillstem-tools: cannot write ") and "File too large" in r.stderr
    assert "Traceback" not in r.stderr and leftovers(tmp_path / "t") == []


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 130)])
def test_interrupted_run_leaves_nothing(tmp_path, sig, status):
    proc = subprocess.Popen([sys.executable, "-m", "quillstem_tools", "encode", "-", "--vocab", str(VOCAB),
                             "--output", str(tmp_path / "t"), "--split", "line"],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(50):  # enough for a batch or two to reach the output files
        proc.stdin.write((TEXT * 40).encode())
    proc.stdin.flush()
    deadline = time.monotonic() + 30
    while not list(tmp_path.glob("t.bin.tmp*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(tmp_path.glob("t.bin.tmp*")), "the run never started writing"
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status
    assert b"interrupted" in err and b"Traceback" not in err
    assert leftovers(tmp_path / "t") == []


def test_load_tokens_refuses_damaged_files(tmp_path, capsys):
    (tmp_path / "ok.txt").write_text("fine words here\n")
    assert encode(capsys, tmp_path / "ok.txt", "--output", tmp_path / "t")[0] == 0
    data = (tmp_path / "t.bin").read_bytes()
    (tmp_path / "t.bin").write_bytes(data[:-2])
    with pytest.raises(ValueError, match="the index says"):
        load_tokens(tmp_path / "t")
    idx = (tmp_path / "t.idx").read_bytes()
    (tmp_path / "t.idx").write_bytes(b"NOTANIDX" + idx[8:])
    with pytest.raises(ValueError, match="bad magic"):
        load_tokens(tmp_path / "t")


# ---- decode and export-gguf --------------------------------------------------------------

def test_decode_gives_back_the_normalized_text(tmp_path, capsys):
    (tmp_path / "in.txt").write_text(TEXT, encoding="utf-8")
    assert encode(capsys, tmp_path / "in.txt", "--output", tmp_path / "t", "--split", "line")[0] == 0
    rc, out, _ = run(capsys, "decode", tmp_path / "t", "--vocab", VOCAB)
    assert rc == 0
    expected = [unescape(qc.fast_normalize(t)) for t in LINE_DOCS]
    assert out == "".join(t + "\n" for t in expected)
    rc, out, _ = run(capsys, "decode", tmp_path / "t", "--vocab", VOCAB, "--range=-2:")
    assert out == "".join(t + "\n" for t in expected[-2:])
    rc, _, err = run(capsys, "decode", tmp_path / "missing", "--vocab", VOCAB)
    assert rc == 1 and err.startswith("quillstem-tools: cannot read token files")




def _gguf_specials(path):
    import gguf
    f = gguf.GGUFReader(str(path)).fields
    tokens = [bytes(f["tokenizer.ggml.tokens"].parts[i]).decode() for i in f["tokenizer.ggml.tokens"].data]
    return tokens, {k: int(f[f"tokenizer.ggml.{k}_token_id"].contents()) for k in ("bos", "eos", "padding")}


def test_export_gguf(tmp_path, capsys):
    rc, _, err = run(capsys, "export-gguf", VOCAB, tmp_path / "v.gguf")
    assert rc == 0 and "bytes to" in err
    tokens, _ = _gguf_specials(tmp_path / "v.gguf")
    assert tokens == [e[0] for e in json.loads(VOCAB.read_text(encoding="utf-8"))]
    (tmp_path / "bad.json").write_text("[1, 2")
    rc, _, err = run(capsys, "export-gguf", tmp_path / "bad.json", tmp_path / "bad.gguf")
    assert rc == 1 and "not an acceptable vocabulary" in err and not (tmp_path / "bad.gguf").exists()


# ---- train -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def train_corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("train")
    english = "the cat sat on the mat. <|bos|> the dog sat on the log.\n\n" * 40
    (d / "a.txt").write_text(TEXT + "\n\n" + english, encoding="utf-8")
    (d / "a.txt.dat").write_bytes(b"\x00")
    return d


def test_train_with_special_tokens(train_corpus, tmp_path, capsys):
    specials = ["<|bos|>", "<|eos|>", "<|pad|>"]
    out = tmp_path / "v.json"
    rc, _, err = run(capsys, "train", train_corpus, "--output", out, "--size", "600", "--seed-size", "2000",
                     "--character-coverage", "0.9", "--jobs", "1", "--special-tokens", *specials)
    assert rc == 0, err
    assert "reading 1 file" in err and "a.txt.dat (not .txt" in err and "wrote " in err
    entries = json.loads(out.read_text(encoding="utf-8"))
    assert [e[:3] for e in entries[257:260]] == [[t, 0.0, 257 + i] for i, t in enumerate(specials)]
    assert [e[2] for e in entries] == list(range(len(entries))) and len(entries) <= 600
    tok = qc.FastTokenizer([tuple(e) for e in entries])
    for text in ["<|bos|>the cat<|eos|>", "x<|pad|><|pad|> y", "<|eos|>"]:
        tokens = tok.encode(text)
        assert sum(t in specials for t in tokens) == text.count("<|")
    # the GGUF export finds them by name
    assert run(capsys, "export-gguf", out, tmp_path / "v.gguf")[0] == 0
    assert _gguf_specials(tmp_path / "v.gguf")[1] == {"bos": 257, "eos": 258, "padding": 259}


@pytest.mark.parametrize("argv, message", [
    (["--special-tokens", "<s>"], "would be cut into"),
    (["--special-tokens", "<|x|>", "<|x|>"], "given twice"),
    (["--special-tokens", "<|unk|>"], "already reserved"),
])
def test_train_refuses_bad_special_tokens(train_corpus, tmp_path, capsys, argv, message):
    rc, _, err = run(capsys, "train", train_corpus, "--output", tmp_path / "v.json", "-q", *argv)
    assert rc == 1 and message in err and not (tmp_path / "v.json").exists()


def test_train_refuses_a_corpus_without_text(tmp_path, capsys):
    (tmp_path / "c").mkdir()
    (tmp_path / "c" / "empty.txt").write_text("\n\n\n")
    (tmp_path / "c" / "notes.md").write_text("not read")
    rc, _, err = run(capsys, "train", tmp_path / "c", "--output", tmp_path / "v.json", "-q")
    assert rc == 1 and "found no text to read in 1 file" in err
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "corpus.text").write_text("the walk takes .txt, not .text")
    rc, _, err = run(capsys, "train", tmp_path / "d", "--output", tmp_path / "v.json", "-q")
    assert rc == 1 and "found no text to read in no files" in err and "corpus.text" in err


# ---- many processes and the Ray cluster --------------------------------------------------

@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="Ray's own processes would inherit the sanitizer runtime")
def test_ray_job_matches_the_single_machine_run(tmp_path, capsys):
    pytest.importorskip("ray")
    import ray
    d = tmp_path / "jsonl"
    d.mkdir()
    for k in range(3):
        (d / f"part{k}.jsonl").write_text("".join(json.dumps({"text": t}, ensure_ascii=False) + "\n"
                                                  for t in LINES[k::3] * 4), encoding="utf-8")
    assert encode(capsys, d, "--output", tmp_path / "local")[0] == 0
    term = signal.getsignal(signal.SIGTERM)  # ray.init installs its own handler and leaves it
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    try:
        rc, _, err = encode(capsys, d, "--output", tmp_path / "cluster", "--ray", "--eos", "2")
    finally:
        ray.shutdown()
        signal.signal(signal.SIGTERM, term)
    assert rc == 0, err
    assert documents(tmp_path / "cluster") == [ids + [2] for ids in documents(tmp_path / "local")]
    assert leftovers(tmp_path / "cluster") == ["cluster.bin", "cluster.idx"]


def test_datasets_map_with_a_tokenizer(tmp_path, tok):
    import datasets
    ds = datasets.Dataset.from_dict({"text": LINES})
    out = ds.map(lambda b: {"ids": tok.encode_ids_batch(b["text"])}, batched=True, num_proc=2,
                 cache_file_name=str(tmp_path / "cache.arrow"))
    assert out["ids"] == [tok.encode_ids(t) for t in LINES]


def test_make_run_round_trip_check(tmp_path, capsys):
    (tmp_path / "c").mkdir()
    (tmp_path / "c" / "a.txt").write_text(TEXT, encoding="utf-8")
    argv = [str(tmp_path / "c"), "--split", "blank", "--vocab", str(VOCAB), "--output", str(tmp_path / "t"),
            "--eos", "2"]
    assert run(capsys, "encode", *argv, "-q")[0] == 0
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "check_round_trip.py"), *argv],
                       capture_output=True, text=True)
    assert r.returncode == 0 and "decode back to their normalized text" in r.stderr
