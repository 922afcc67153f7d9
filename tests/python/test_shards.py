"""Sharded output: shards and their manifest, --resume, the megatron and parquet formats, open_tokens."""
import json
import os
import signal
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quillstem_tools import cli, load_tokens, open_tokens
from quillstem_tools.encode import encode_corpus
from quillstem_tools.errors import ToolError
from quillstem_tools.manifest import parse_size
from quillstem_tools.shards import encode_sharded
from test_tools_integrity import SANITIZED, start, wait_for_line

ROOT = Path(__file__).resolve().parents[2]
VOCAB = ROOT / "data" / "default_vocab.json"
TEXT = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8")

pytestmark = pytest.mark.skipif(not VOCAB.exists(), reason="no data/default_vocab.json")


def run(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out = capsys.readouterr()
    return rc, out.out, out.err


@pytest.fixture
def corpus(tmp_path):
    """Three text files of the multilingual lines, a few times over: documents by line."""
    lines = [line for line in TEXT.split("\n") if line.strip()] * 3
    paths = []
    for k in range(3):
        p = tmp_path / f"part{k}.txt"
        p.write_text("\n".join(lines[k::3]) + "\n", encoding="utf-8")
        paths.append(p)
    return paths


def reference(tmp_path, corpus, *extra):
    encode_corpus([str(p) for p in corpus], str(VOCAB), str(tmp_path / "ref"), split="line", quiet=True, **dict(extra))
    ids, offsets = load_tokens(tmp_path / "ref")
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def shard_files(prefix):
    prefix = Path(prefix)
    return sorted(p.name for p in prefix.parent.iterdir() if p.name.startswith(prefix.name + "-")
                  or p.name.startswith(prefix.name + "."))


def read_mmidx(prefix):
    """An independent reader of the MMIDIDX layout: (ids per document, dtype code)."""
    idx = Path(f"{prefix}.idx").read_bytes()
    assert idx[:9] == b"MMIDIDX\x00\x00"
    version, = struct.unpack_from("<Q", idx, 9)
    code = idx[17]
    count, doc_count = struct.unpack_from("<QQ", idx, 18)
    assert version == 1 and doc_count == count + 1
    pos = 34
    lengths = np.frombuffer(idx, "<i4", count, pos)
    pos += 4 * count
    pointers = np.frombuffer(idx, "<i8", count, pos)
    pos += 8 * count
    doc_idx = np.frombuffer(idx, "<i8", count + 1, pos)
    assert pos + 8 * (count + 1) == len(idx)
    assert doc_idx.tolist() == list(range(count + 1))
    dtype = {1: "<u1", 8: "<u2", 4: "<i4", 5: "<i8"}[code]
    data = np.frombuffer(Path(f"{prefix}.bin").read_bytes(), dtype)
    size = np.dtype(dtype).itemsize
    assert len(data) == lengths.sum()
    return [data[p // size:p // size + n].tolist() for p, n in zip(pointers, lengths)], code


@pytest.mark.parametrize("fmt, shard_size", [
    (fmt, size) for fmt in ("quillstem", "megatron", "parquet") for size in (1, "700", "2KB", None)])
def test_shards_hold_the_documents_of_one_pair_in_order(tmp_path, capsys, corpus, fmt, shard_size):
    want = reference(tmp_path, corpus)
    argv = ["encode", *corpus, "--vocab", VOCAB, "-o", tmp_path / "s", "--split", "line", "--format", fmt, "-q"]
    if shard_size is not None:
        argv += ["--shard-size", shard_size]
    rc, _, err = run(capsys, *argv)
    assert rc == 0, err
    m = json.loads((tmp_path / "s.manifest.json").read_text())
    limit = parse_size(shard_size) if shard_size is not None else None
    shards = m["shards"]
    assert [s["index"] for s in shards] == list(range(len(shards)))
    assert sum(s["documents"] for s in shards) == m["documents"] == len(want)
    assert sum(s["tokens"] for s in shards) == m["tokens"] == sum(map(len, want))
    assert m["vocab"]["sha256"] and m["format"] == fmt and m["options"]["shard_size"] == limit
    if limit is None:
        assert len(shards) == 1
    elif limit == 1:
        assert len(shards) == len(want)  # every document closes its shard
    # the record ranges cover every line of every file once, in order
    covered = [(r["path"], i) for s in shards for r in s["sources"] for i in range(r["first"], r["end"])]
    lines = [(str(p), i) for p in corpus for i in range(p.read_text(encoding="utf-8").count("\n"))]
    assert covered == lines
    for s in shards:
        for f in s["files"]:
            assert (tmp_path / f["name"]).stat().st_size == f["bytes"]
    docs = open_tokens(tmp_path / "s", vocab=VOCAB)
    assert len(docs) == len(want)
    assert [d.tolist() for d in docs] == want
    assert docs[-1].tolist() == want[-1] and docs[-len(want)].tolist() == want[0]
    assert [d.tolist() for d in docs[3:-2:2]] == want[3:-2:2]
    with pytest.raises(IndexError):
        docs[len(want)]
    if fmt != "parquet":  # views of the memory-mapped shards, no copies
        assert isinstance(docs[5].base, np.memmap) or isinstance(docs[5], np.memmap)
    if fmt == "megatron":
        got = []
        for s in shards:
            ids, code = read_mmidx(tmp_path / s["files"][0]["name"][:-4])
            assert code == 8  # ids below 65536: uint16
            got += ids
        assert got == want
    assert not [n for n in shard_files(tmp_path / "s") if ".tmp" in n or n.endswith((".journal", ".lock"))]
    out = subprocess.run([sys.executable, "-m", "quillstem_tools", "decode", tmp_path / "s", "--vocab", VOCAB, "-q"],
                         capture_output=True, text=True)
    ref = subprocess.run([sys.executable, "-m", "quillstem_tools", "decode", tmp_path / "ref", "--vocab", VOCAB, "-q"],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == ref.stdout


def test_a_document_in_pieces_stays_in_one_shard(tmp_path, corpus):
    big = tmp_path / "big.txt"
    big.write_text(TEXT * 20, encoding="utf-8")
    inputs = [str(corpus[0]), str(big), str(corpus[1])]
    encode_corpus(inputs, str(VOCAB), str(tmp_path / "ref"), split="file", quiet=True, eos=3, piece_chars=300)
    ids, offsets = load_tokens(tmp_path / "ref")
    want = [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]
    for fmt in ("quillstem", "megatron", "parquet"):
        encode_sharded(inputs, str(VOCAB), str(tmp_path / fmt), shard_size=100, fmt=fmt, quiet=True, eos=3,
                       piece_chars=300, batch_bytes=500)
        docs = open_tokens(tmp_path / fmt)
        assert [d.tolist() for d in docs] == want, fmt
        assert len(docs.manifest["shards"]) == 3


def test_parquet_reads_with_pyarrow_and_datasets(tmp_path, capsys, corpus, monkeypatch):
    pq = pytest.importorskip("pyarrow.parquet")
    want = reference(tmp_path, corpus)
    rc, _, err = run(capsys, "encode", *corpus, "--vocab", VOCAB, "-o", tmp_path / "p", "--split", "line",
                     "--format", "parquet", "--parquet-source", "--shard-size", "1KB", "-q")
    assert rc == 0, err
    files = sorted(str(p) for p in tmp_path.glob("p-*.parquet"))
    assert len(files) > 1
    table = pq.read_table(files[0])
    assert str(table.schema.field("input_ids").type) == "list<element: uint32>"
    rows = [r for f in files for r in pq.read_table(f).to_pylist()]
    assert [r["input_ids"] for r in rows] == want
    assert rows[0]["source"] == str(corpus[0]) and rows[-1]["source"] == str(corpus[2])
    datasets = pytest.importorskip("datasets")
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    ds = datasets.load_dataset("parquet", data_files=files, split="train", cache_dir=str(tmp_path / "hf"))
    assert ds["input_ids"] == want


@pytest.mark.parametrize("argv, message", [
    (["--shard-size", "lots"], "--shard-size 'lots' is not a positive size"),
    (["--shard-size", "0"], "is not a positive size"),
    (["--parquet-source"], "--parquet-source goes with --format parquet"),
    (["--shard-size", "1MB", "--ray"], "with --ray each input file is one shard: --shard-size does not apply"),
])
def test_bad_shard_options_are_one_line(tmp_path, capsys, corpus, argv, message):
    rc, _, err = run(capsys, "encode", corpus[0], "--vocab", VOCAB, "-o", tmp_path / "s", "-q", *argv)
    assert rc == 1 and message in err and err.count("\n") == 1, err
    assert shard_files(tmp_path / "s") == []


def test_sizes():
    assert [parse_size(s) for s in ("1000", "512MB", "1GiB", "1.5kb", "2 KiB")] == \
        [1000, 512 * 10**6, 1 << 30, 1500, 2048]


def test_manifest_guards(tmp_path, capsys, corpus):
    base = ["encode", *corpus, "--vocab", VOCAB, "-o", tmp_path / "s", "--split", "line", "--shard-size", "1KB", "-q"]
    assert run(capsys, *base)[0] == 0
    # a finished run is not written over without --resume
    rc, _, err = run(capsys, *base)
    assert rc == 1 and "manifest of an earlier finished run; pass --resume" in err
    # another vocabulary: open_tokens and decode refuse, decode goes on when told
    other = tmp_path / "other.json"
    other.write_text(json.dumps(json.loads(VOCAB.read_text())[:-1]))
    with pytest.raises(ValueError, match="is not the vocabulary"):
        open_tokens(tmp_path / "s", vocab=other)
    rc, out, err = run(capsys, "decode", tmp_path / "s", "--vocab", other, "-q")
    assert rc == 1 and "pass --vocab-mismatch-ok" in err and out == ""
    rc, out, err = run(capsys, "decode", tmp_path / "s", "--vocab", other, "-q", "--vocab-mismatch-ok", "--range", "0")
    assert rc == 0 and "warning" in err and out
    # a shard's output path that is an input is refused before anything is written
    victim = tmp_path / "v-00001.idx"
    victim.write_text("an input\n")
    rc, _, err = run(capsys, "encode", *corpus, victim, "--vocab", VOCAB, "-o", tmp_path / "v", "--split", "line",
                     "--shard-size", "1KB", "-q")
    assert rc == 1 and "it is an input of this run" in err
    assert victim.read_text() == "an input\n"
    assert shard_files(tmp_path / "v") == ["v-00001.idx"]  # refused before the first shard was written


def test_an_interrupted_sharded_run_leaves_complete_shards_and_no_manifest(tmp_path, corpus):
    proc = start(*_run_argv(tmp_path / "s", corpus), env={"QUILLSTEM_TOOLS_TEST_PAUSE": "before-renames:1"})
    wait_for_line(proc, "test pause: before-renames")
    wait_for_line(proc, "test pause: before-renames")
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "--resume with the same inputs and options goes on from there" in err.splitlines()[-1]
    names = shard_files(tmp_path / "s")
    assert "s.manifest.json" not in names and not [n for n in names if ".tmp" in n or n.endswith(".lock")]
    done = [json.loads(line) for line in (tmp_path / "s.journal").read_text().splitlines()[1:]]
    assert [n for n in names if n.startswith("s-")] == sorted(f["name"] for e in done for f in e["files"])
    for e in done:
        assert len(load_tokens(tmp_path / e["files"][0]["name"][:-4])[1]) == e["documents"] + 1


def _run_argv(prefix, corpus, *extra):
    return ["encode", *corpus, "--vocab", VOCAB, "-o", prefix, "--split", "line", "--shard-size", "300", *extra]


@pytest.mark.parametrize("fmt", ["quillstem", "megatron", "parquet"])
def test_resume_after_damage_rewrites_only_what_is_missing(tmp_path, capsys, corpus, fmt):
    assert run(capsys, *_run_argv(tmp_path / "a", corpus, "--format", fmt, "-q"))[0] == 0
    assert run(capsys, *_run_argv(tmp_path / "b", corpus, "--format", fmt, "-q"))[0] == 0
    m = json.loads((tmp_path / "b.manifest.json").read_text())
    names = [f["name"] for s in m["shards"] for f in s["files"]]
    damaged, missing = m["shards"][1]["files"][0]["name"], m["shards"][-1]["files"][-1]["name"]
    redone = [f["name"] for s in (m["shards"][1], m["shards"][-1]) for f in s["files"]]
    with open(tmp_path / damaged, "r+b") as f:
        f.seek(40)
        f.write(b"\x7f")
    (tmp_path / missing).unlink()
    before = {n: os.stat(tmp_path / n).st_mtime_ns for n in names if n not in redone}
    rc, _, err = run(capsys, *_run_argv(tmp_path / "b", corpus, "--format", fmt, "--resume"))
    assert rc == 0, err
    assert f"({len(m['shards']) - 2} kept from the earlier run)" in err
    for n in names:
        assert (tmp_path / n).read_bytes() == (tmp_path / ("a" + n[1:])).read_bytes(), n
    assert {n: os.stat(tmp_path / n).st_mtime_ns for n in before} == before
    assert (tmp_path / "b.manifest.json").read_text() == (tmp_path / "a.manifest.json").read_text() \
        .replace(str(tmp_path / "a"), str(tmp_path / "b")).replace('"a-', '"b-')


@pytest.mark.parametrize("change, message", [
    (lambda argv, corpus: argv[:1] + argv[2:], "the input list differs: it no longer reads"),
    (lambda argv, corpus: argv + ["--eos", "2"], "option eos was None, now 2"),
    (lambda argv, corpus: [a if a != "300" else "400" for a in argv], "option shard_size was 300, now 400"),
    (lambda argv, corpus: argv[:1] + [argv[2], argv[1]] + argv[3:], "the inputs are in another order"),
])
def test_resume_refuses_another_job_and_names_the_difference(tmp_path, capsys, corpus, change, message):
    argv = _run_argv(tmp_path / "s", corpus, "-q")
    assert run(capsys, *argv)[0] == 0
    manifest = (tmp_path / "s.manifest.json").read_bytes()
    rc, _, err = run(capsys, *change(argv, corpus), "--resume")
    assert rc == 1 and message in err and "cannot resume" in err, err
    assert (tmp_path / "s.manifest.json").read_bytes() == manifest


def test_a_killed_sharded_run_resumes_to_the_same_bytes(tmp_path, corpus):
    subprocess.run([sys.executable, "-m", "quillstem_tools", *map(str, _run_argv(tmp_path / "a", corpus, "-q"))],
                   check=True)
    proc = start(*_run_argv(tmp_path / "b", corpus), env={"QUILLSTEM_TOOLS_TEST_PAUSE": "before-renames:0.2"})
    for _ in range(3):
        wait_for_line(proc, "test pause: before-renames")
    proc.kill()
    proc.wait()
    assert not (tmp_path / "b.manifest.json").exists()
    assert (tmp_path / "b.journal").exists()
    done = [json.loads(line) for line in (tmp_path / "b.journal").read_text().splitlines()[1:]]
    assert 1 <= len(done) <= 3
    out = subprocess.run([sys.executable, "-m", "quillstem_tools", *map(str, _run_argv(tmp_path / "b", corpus)),
                          "--resume"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert f"({len(done)} kept from the earlier run)" in out.stderr
    a, b = shard_files(tmp_path / "a"), shard_files(tmp_path / "b")
    assert [n[1:] for n in a] == [n[1:] for n in b] and not [n for n in b if ".tmp" in n or "journal" in n]
    for n in a:
        if not n.endswith(".json"):
            assert (tmp_path / n).read_bytes() == (tmp_path / ("b" + n[1:])).read_bytes(), n


def test_a_second_run_on_a_sharded_prefix_refuses(tmp_path, corpus):
    proc = start(*_run_argv(tmp_path / "s", corpus), env={"QUILLSTEM_TOOLS_TEST_PAUSE": "before-renames:30"})
    try:
        wait_for_line(proc, "test pause: before-renames")
        with pytest.raises(ToolError, match="another run"):
            encode_sharded([str(p) for p in corpus], str(VOCAB), str(tmp_path / "s"), shard_size=300,
                           split="line", quiet=True, resume=True)
    finally:
        proc.kill()
        proc.wait()


_BOUND_CHILD = """
import resource, sys
from quillstem_tools.shards import encode_sharded
if sys.argv[4] == "parquet":  # pyarrow's own reservations (thread pools, allocator) are not what is bounded
    import pyarrow as pa, pyarrow.parquet
    pa.array([[1]], pa.list_(pa.uint32()))
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20),) * 2)
print(encode_sharded([sys.argv[1]], sys.argv[2], sys.argv[3], shard_size=2000, split="line", fmt=sys.argv[4],
                     quiet=True))
"""


@pytest.mark.skipif(SANITIZED, reason="sanitizers reserve address space of their own")
@pytest.mark.parametrize("fmt", ["quillstem", "megatron", "parquet"])
def test_many_shards_run_in_bounded_memory(tmp_path, fmt):
    """About 6,000 shards of 2 KB: memory is a batch, a shard writer and the manifest's entries."""
    big = tmp_path / "big.txt"
    big.write_text(TEXT * 500, encoding="utf-8")
    out = subprocess.run([sys.executable, "-c", _BOUND_CHILD, big, VOCAB, tmp_path / "s", fmt],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    m = json.loads((tmp_path / "s.manifest.json").read_text())
    assert len(m["shards"]) > 500


# ---- on Ray: the workers write the shards ----------------------------------------------------

from test_tools_integrity import ray_cluster  # noqa: E402,F401  (the module's one local cluster)


@pytest.mark.parametrize("fmt", ["quillstem", "megatron"])
def test_ray_workers_write_one_shard_per_file_and_resume(tmp_path, capsys, corpus, ray_cluster, fmt):  # noqa: F811
    want = reference(tmp_path, corpus)
    argv = ["encode", *corpus, "--vocab", VOCAB, "-o", tmp_path / "r", "--split", "line", "--format", fmt,
            "--ray", ray_cluster]
    rc, _, err = run(capsys, *argv, "-q")
    assert rc == 0, err
    docs = open_tokens(tmp_path / "r", vocab=VOCAB)
    assert [d.tolist() for d in docs] == want
    shards = docs.manifest["shards"]
    assert [s["sources"][0]["path"] for s in shards] == [str(p) for p in corpus]
    assert [s["index"] for s in shards] == [0, 1, 2]
    first = {n: (tmp_path / n).read_bytes() for n in shard_files(tmp_path / "r") if "-" in n}
    for f in shards[1]["files"]:
        (tmp_path / f["name"]).unlink()
    rc, _, err = run(capsys, *argv, "--resume")
    assert rc == 0 and "(2 kept from the earlier run)" in err, err
    assert {n: (tmp_path / n).read_bytes() for n in shard_files(tmp_path / "r") if "-" in n} == first
    assert not [n for n in shard_files(tmp_path / "r") if ".tmp" in n or "journal" in n]
