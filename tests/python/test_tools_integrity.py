"""The corpus tool's outputs: never mixed, never lost, never over an input; and its messages, one true line each."""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

from quillstem_tools import load_tokens
from test_tools import TEXT, VOCAB, documents, encode, leftovers, run

pytestmark = pytest.mark.skipif(not VOCAB.exists(), reason="no data/default_vocab.json")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", "")


def tool(*argv, env=None):
    """The command in a fresh process."""
    return [sys.executable, "-m", "quillstem_tools", *map(str, argv)], dict(os.environ, **(env or {}))


def start(*argv, env=None):
    cmd, env = tool(*argv, env=env)
    return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def wait_for_line(proc, text, timeout=60):
    """Reads the process's standard error until a line holds `text`."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return
    raise AssertionError(f"never saw {text!r}: {''.join(seen)}")


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def write_idx(path, offsets, width=2, version=2, bin_bytes=b"", n=None, extra=b""):
    """A hand-made index of the given offsets (version 2 with the right checksums unless damaged after)."""
    body = np.array(offsets, dtype="<u8").tobytes() + extra
    n = len(offsets) - 1 if n is None else n
    head = b"QSTOKIDX" + struct.pack("<IIQ", version, width, n)
    if version == 2:
        head += struct.pack("<QII", len(bin_bytes), zlib.crc32(bin_bytes), zlib.crc32(body))
    Path(path).write_bytes(head + body)


# ---- one run per prefix; a kill never loses the older pair ---------------------------------

@pytest.fixture
def two_corpora(tmp_path, tok):
    old, new = tmp_path / "old.txt", tmp_path / "new.txt"
    old.write_text("the old corpus\nsecond line\n", encoding="utf-8")
    new.write_text(TEXT, encoding="utf-8")
    expect_old = [tok.encode_ids(t) for t in ["the old corpus", "second line"]]
    expect_new = [tok.encode_ids(t.removesuffix("\r")) for t in TEXT.split("\n") if t.removesuffix("\r")]
    return old, new, expect_old, expect_new


@pytest.fixture(scope="module")
def tok():
    import quillstem_core as qc
    return qc.FastTokenizer([tuple(e) for e in json.loads(VOCAB.read_text(encoding="utf-8"))])


def test_a_second_run_on_the_prefix_refuses_at_once(tmp_path, capsys, two_corpora):
    old, new, _, expect_new = two_corpora
    out = tmp_path / "t"
    first = start("encode", new, "--vocab", VOCAB, "--output", out, "--split", "line", "-q",
                  env={"QUILLSTEM_TOOLS_TEST_PAUSE": "before-renames:4"})
    try:
        wait_for_line(first, "test pause")
        t0 = time.monotonic()
        rc, _, err = encode(capsys, old, "--output", out, "--split", "line")
        assert time.monotonic() - t0 < 5
        assert rc == 1 and err.count("\n") == 1
        assert f"another run (PID {first.pid}) is writing the output {out};" in err
    finally:
        assert first.wait(timeout=60) == 0
    assert documents(out) == expect_new  # the first run's pair, whole
    assert leftovers(out) == ["t.bin", "t.idx"]


@pytest.mark.parametrize("where, sig, outcome", [
    ("before-renames", signal.SIGTERM, "old"),
    ("before-renames", signal.SIGKILL, "old"),
    ("between-renames", signal.SIGTERM, "new"),      # deferred until both renames are done
    ("between-renames", signal.SIGKILL, "refused"),  # new index, old ids: detected, then repaired
])
def test_a_kill_in_finish_never_loses_the_older_pair(tmp_path, capsys, two_corpora, where, sig, outcome):
    old, new, expect_old, expect_new = two_corpora
    out = tmp_path / "t"
    assert encode(capsys, old, "--output", out, "--split", "line")[0] == 0
    proc = start("encode", new, "--vocab", VOCAB, "--output", out, "--split", "line", "-q",
                 env={"QUILLSTEM_TOOLS_TEST_PAUSE": f"{where}:3"})
    wait_for_line(proc, "test pause")
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    if sig == signal.SIGTERM:
        assert proc.returncode == 130 and err.count("\n") == 1 and "Traceback" not in err
        assert ("already been written in full" in err) == (outcome == "new")
    if outcome == "old":
        assert documents(out) == expect_old
    elif outcome == "new":
        assert documents(out) == expect_new
    else:
        with pytest.raises(ValueError, match=f"not from the same run .*a killed run left {out}.bin.tmp{proc.pid}"):
            load_tokens(out)
        # the next run on the prefix, even one that fails, puts the complete ids in place first
        (tmp_path / "bad.jsonl").write_text('{"x": 1}\n')
        assert encode(capsys, tmp_path / "bad.jsonl", "--output", out)[0] == 1
        assert documents(out) == expect_new
    # the killed run's temporary files go with the next run
    assert encode(capsys, old, "--output", out, "--split", "line")[0] == 0
    assert leftovers(out) == ["t.bin", "t.idx"]


def test_stale_temporaries_of_dead_runs_only_are_removed(tmp_path, capsys, two_corpora):
    old, _, expect_old, _ = two_corpora
    out = tmp_path / "t"
    dead, alive = dead_pid(), os.getppid()
    for name in [f"t.bin.tmp{dead}", f"t.idx.tmp{dead}", f"t.bin.tmp{alive}", f"t.bin.tmpx{dead}",
                 f"tt.bin.tmp{dead}"]:
        (tmp_path / name).write_bytes(b"x" * 100)
    assert encode(capsys, old, "--output", out, "--split", "line")[0] == 0
    assert documents(out) == expect_old
    assert sorted(p.name for p in tmp_path.iterdir() if ".tmp" in p.name) == \
        [f"t.bin.tmp{alive}", f"t.bin.tmpx{dead}", f"tt.bin.tmp{dead}"]


def test_a_pair_from_two_runs_is_refused(tmp_path, capsys):
    # the same ids in another order: the sizes agree, the checksum does not
    (tmp_path / "ab.txt").write_text("alpha beta\ngamma delta\n")
    (tmp_path / "ba.txt").write_text("gamma delta\nalpha beta\n")
    for name in ("ab", "ba"):
        assert encode(capsys, tmp_path / f"{name}.txt", "--output", tmp_path / name, "--split", "line")[0] == 0
    (tmp_path / "ab.bin").replace(tmp_path / "mix.bin")
    (tmp_path / "ba.idx").replace(tmp_path / "mix.idx")
    assert (tmp_path / "mix.bin").stat().st_size == (tmp_path / "ba.bin").stat().st_size
    with pytest.raises(ValueError, match="its checksum is not the one .* records: the two files are not from"):
        load_tokens(tmp_path / "mix")
    rc, _, err = run(capsys, "decode", tmp_path / "mix", "--vocab", VOCAB)
    assert rc == 1 and "not from the same run" in err and err.count("\n") == 1


def test_version_1_indexes_still_load(tmp_path):
    ids = np.array([5, 6, 7, 8, 9], dtype="<u2")
    (tmp_path / "v1.bin").write_bytes(ids.tobytes())
    write_idx(tmp_path / "v1.idx", [0, 2, 5], version=1)
    got, offsets = load_tokens(tmp_path / "v1")
    assert got.tolist() == ids.tolist() and offsets.tolist() == [0, 2, 5]
    (tmp_path / "v1.bin").write_bytes(ids[:4].tobytes())
    with pytest.raises(ValueError, match="the index says"):
        load_tokens(tmp_path / "v1")


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("offsets, kw, message", [
    ([0, 2**62 + 1, 2**63 + 2**62, 5], {}, "do not rise from 0"),   # int64 casts would wrap to ascending
    ([0, 3, 2, 5], {}, "do not rise from 0"),
    ([1, 5], {}, "do not rise from 0"),
    ([0, 2, 5], {"extra": b"\x05\0\0\0"}, "ends in a partial offset \\(4 bytes"),
    ([0, 2, 5], {"n": 1}, "3 offsets, the header says 1 documents"),
    ([0, 2, 5], {"n": 3}, "3 offsets, the header says 3 documents"),
])
def test_load_tokens_refuses_bad_offsets(tmp_path, version, offsets, kw, message):
    data = np.arange(5, dtype="<u2").tobytes()
    (tmp_path / "t.bin").write_bytes(data)
    write_idx(tmp_path / "t.idx", offsets, version=version, bin_bytes=data, **kw)
    with pytest.raises(ValueError, match=message):
        load_tokens(tmp_path / "t")


def _offsets_strategy():
    from hypothesis import strategies as st
    small = st.integers(0, 12)
    edge = st.sampled_from([2**62 + 1, 2**63 - 1, 2**63, 2**63 + 2**62, 2**64 - 1])
    return st.lists(st.one_of(small, small, edge), min_size=1, max_size=6)


def test_load_tokens_accepts_exactly_the_rising_offsets(tmp_path_factory):
    from hypothesis import given, settings
    from hypothesis import strategies as st

    @settings(max_examples=300, deadline=None)
    @given(offsets=_offsets_strategy(), version=st.sampled_from([1, 2]), n_ids=st.integers(0, 12))
    def check(offsets, version, n_ids):
        d = tmp_path_factory.mktemp("prop")
        data = np.arange(n_ids, dtype="<u2").tobytes()
        (d / "t.bin").write_bytes(data)
        write_idx(d / "t.idx", offsets, version=version, bin_bytes=data)
        # the oracle: plain Python integers, no casts
        good = offsets[0] == 0 and all(a <= b for a, b in zip(offsets, offsets[1:])) and offsets[-1] == n_ids
        if good:
            ids, got = load_tokens(d / "t")
            assert got.tolist() == offsets and ids.tolist() == list(range(n_ids))
        else:
            with pytest.raises(ValueError):
                load_tokens(d / "t")

    check()


def test_damaged_version_2_index_is_refused(tmp_path):
    data = np.arange(5, dtype="<u2").tobytes()
    (tmp_path / "t.bin").write_bytes(data)
    write_idx(tmp_path / "t.idx", [0, 2, 5], bin_bytes=data)
    assert load_tokens(tmp_path / "t")[1].tolist() == [0, 2, 5]
    raw = bytearray((tmp_path / "t.idx").read_bytes())
    raw[-8:] = (4).to_bytes(8, "little")  # still rising, but not what the checksum covers
    (tmp_path / "t.idx").write_bytes(raw)
    with pytest.raises(ValueError, match="damaged"):
        load_tokens(tmp_path / "t")


# ---- outputs over inputs ------------------------------------------------------------------

def test_an_output_never_replaces_an_input(tmp_path, capsys):
    (tmp_path / "c.txt").write_text("the corpus itself\n")
    (tmp_path / "c.bin").write_text("a corpus named like ids\n")
    os.link(tmp_path / "c.txt", tmp_path / "hard.idx")
    os.symlink(tmp_path / "c.txt", tmp_path / "soft.json")
    vocab = tmp_path / "v.json"
    vocab.write_bytes(VOCAB.read_bytes())
    os.link(vocab, tmp_path / "vlink.gguf")
    os.link(vocab, tmp_path / "vocab.idx")
    cases = [
        ["encode", tmp_path / "c.bin", "--vocab", VOCAB, "--output", tmp_path / "c", "-q"],      # the same path
        ["encode", tmp_path / "c.txt", "--vocab", VOCAB, "--output", tmp_path / "hard", "-q"],   # a hard link
        ["encode", tmp_path, "--vocab", VOCAB, "--output", tmp_path / "hard", "-q"],             # found in a walk
        ["encode", tmp_path / "c.txt", "--vocab", vocab, "--output", tmp_path / "vocab", "-q"],  # the vocabulary
        ["train", tmp_path / "c.txt", "--output", tmp_path / "c.txt", "-q"],
        ["train", tmp_path / "c.txt", "--output", tmp_path / "soft.json", "-q"],                 # a symlink
        ["train", tmp_path, "--output", tmp_path / "hard.idx", "-q"],
        ["export-gguf", vocab, vocab],
        ["export-gguf", vocab, tmp_path / "vlink.gguf"],
    ]
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    for argv in cases:
        rc, _, err = run(capsys, *argv)
        assert rc == 1 and "refusing to write" in err and "it is an input of this run" in err, (argv, err)
        assert err.count("\n") == 1, err
        assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before, argv


# ---- unreadable files and directories -----------------------------------------------------

def _without_root_reading():
    """In the child: root reads everything through two capabilities; drop them for good, so the
    permission bits count (an ordinary user needs nothing dropped)."""
    if os.geteuid() == 0:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, from the bounding set (PR_CAPBSET_DROP)
            if libc.prctl(24, cap, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture
def locked_corpus(tmp_path):
    """A corpus with an unreadable subdirectory and an unreadable file."""
    base = tmp_path
    d = base / "corpus"
    (d / "open").mkdir(parents=True)
    (d / "open" / "a.txt").write_text("readable words\n")
    (d / "shut").mkdir()
    (d / "shut" / "b.txt").write_text("hidden words\n")
    (d / "secret.txt").write_text("secret words\n")
    (d / "secret.txt").chmod(0o000)
    (d / "shut").chmod(0o000)
    yield base, d
    (d / "shut").chmod(0o755)
    d.chmod(0o755)


def test_unreadable_paths_are_errors_or_listed_as_skipped(locked_corpus):
    base, d = locked_corpus
    vocab = VOCAB

    def go(*argv):
        cmd, env = tool(*argv)
        return subprocess.run(cmd, env=env, capture_output=True, text=True, preexec_fn=_without_root_reading,
                              timeout=120)

    for cmd in (["encode", d, "--vocab", vocab, "--output", base / "t"],
                ["train", d, "--output", base / "v2.json", "--size", "300"]):
        r = go(*cmd, "-q")
        assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
        assert r.stderr.startswith(f"quillstem-tools: cannot read {d}/s") and "Permission denied" in r.stderr
    r = go("encode", d, "--vocab", vocab, "--output", base / "t", "--skip-unreadable")
    assert r.returncode == 0, r.stderr
    assert f"{d / 'secret.txt'} (Permission denied)" in r.stderr and f"{d / 'shut'} (Permission denied)" in r.stderr
    assert "1 documents" in r.stderr
    d.chmod(0o000)  # the top directory itself
    r = go("encode", d, "--vocab", vocab, "--output", base / "t", "-q")
    assert r.returncode == 1 and r.stderr == f"quillstem-tools: cannot read {d}: Permission denied\n"


# ---- --errors for JSON Lines records and Parquet rows -------------------------------------

@pytest.mark.parametrize("policy, texts, message", [
    ("fail", None, "bad.jsonl: line 2: field 'text' holds a lone surrogate U+D800 at character 1"),
    ("skip", ["fine", "end"], "1 skipped"),
    ("replace", ["fine", "a\ufffdb", "end"], None),
])
def test_lone_surrogates_in_json_lines_follow_errors(tmp_path, capsys, tok, policy, texts, message):
    (tmp_path / "bad.jsonl").write_text('{"text": "fine"}\n{"text": "a\\ud800b"}\n{"text": "end"}\n')
    rc, _, err = run(capsys, "encode", tmp_path / "bad.jsonl", "--vocab", VOCAB, "--output", tmp_path / "t",
                     "--errors", policy, *(["-q"] if policy == "fail" else []))
    assert rc == (1 if texts is None else 0), err
    if texts is not None:
        assert documents(tmp_path / "t") == [tok.encode_ids(t) for t in texts]
    else:
        assert err.count("\n") == 1 and leftovers(tmp_path / "t") == []
    if message:
        assert message in err


@pytest.mark.parametrize("policy, texts, message", [
    ("fail", None, "bad.parquet: invalid UTF-8 at byte 3 of column 'text' in row 2"),
    ("skip", ["ok", "fine"], "1 skipped"),
    ("replace", ["ok", "caf\ufffd", "fine"], None),
])
def test_invalid_utf8_in_parquet_follows_errors(tmp_path, capsys, tok, policy, texts, message):
    import pyarrow as pa
    import pyarrow.parquet as pq
    column = pa.array([b"ok", b"caf\xe9", b"fine"], pa.binary()).view(pa.string())
    pq.write_table(pa.table({"text": column}), tmp_path / "bad.parquet")
    rc, _, err = run(capsys, "encode", tmp_path / "bad.parquet", "--vocab", VOCAB, "--output", tmp_path / "t",
                     "--errors", policy, *(["-q"] if policy == "fail" else []))
    assert rc == (1 if texts is None else 0), err
    if texts is not None:
        assert documents(tmp_path / "t") == [tok.encode_ids(t) for t in texts]
    else:
        assert err.count("\n") == 1
    if message:
        assert message in err


# ---- vocabularies and full disks ----------------------------------------------------------

@pytest.mark.parametrize("body", ["[" * 100_000 + "]" * 100_000, '[["a", -1.0, 0]', '{"a": 1}', "7", "\xff"])
def test_a_deep_or_broken_vocabulary_is_one_line(tmp_path, capsys, body):
    (tmp_path / "c.txt").write_text("words\n")
    (tmp_path / "v.json").write_text(body, encoding="latin-1")
    for argv in (["encode", tmp_path / "c.txt", "--vocab", tmp_path / "v.json", "--output", tmp_path / "t", "-q"],
                 ["export-gguf", tmp_path / "v.json", tmp_path / "v.gguf"]):
        rc, _, err = run(capsys, *argv)
        assert rc == 1 and err.count("\n") == 1 and "Traceback" not in err, (argv, err)
        assert str(tmp_path / "v.json") in err
    from quillstem_tools.errors import ToolError
    from quillstem_tools.vocab import largest_id
    with pytest.raises(ToolError, match="bad vocabulary"):
        largest_id(tmp_path / "v.json")


_FULL_DISK_CHILD = """
import resource, signal, sys
from quillstem_tools import encode_corpus
from quillstem_tools.errors import ToolError
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (6000, 6000))
try:
    encode_corpus([sys.argv[1]], sys.argv[2], sys.argv[3], split="line", quiet=True)
except Exception as e:
    print(type(e).__name__, e)
"""


def test_a_full_disk_at_the_last_step_names_the_file(tmp_path):
    # ~2,000 bytes of ids stay below the limit; the 8 KB index, written when the run finishes, does not
    (tmp_path / "c.txt").write_text("a\n" * 1000)
    r = subprocess.run([sys.executable, "-c", _FULL_DISK_CHILD, str(tmp_path / "c.txt"), str(VOCAB),
                        str(tmp_path / "t")], capture_output=True, text=True, timeout=120)
    assert r.stdout == f"ToolError cannot write {tmp_path / 't.idx'}: File too large\n", r.stdout + r.stderr
    assert leftovers(tmp_path / "t") == []


# ---- Ray ----------------------------------------------------------------------------------

def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def ray_home():
    """A Ray temporary directory of this test's own (short: Ray's socket paths must fit)."""
    pytest.importorskip("ray")
    d = tempfile.mkdtemp(prefix="qsray", dir="/tmp")
    yield d
    subprocess.run(["rm", "-rf", d], check=False)


@pytest.fixture
def jsonl_corpus(tmp_path):
    d = tmp_path / "jsonl"
    d.mkdir()
    lines = [t for t in TEXT.splitlines() if t.strip()]
    for k in range(2):
        (d / f"part{k}.jsonl").write_text("".join(json.dumps({"text": t}, ensure_ascii=False) + "\n"
                                                  for t in lines * 3), encoding="utf-8")
    return d


@pytest.mark.skipif(SANITIZED, reason="Ray's own processes would inherit the sanitizer runtime")
@pytest.mark.parametrize("how", ["argument", "RAY_ADDRESS"])
def test_ray_refuses_an_address_nobody_answers_at_once(tmp_path, jsonl_corpus, ray_home, how):
    address = f"127.0.0.1:{_free_port()}"
    argv = ["encode", jsonl_corpus, "--vocab", VOCAB, "--output", tmp_path / "t", "-q", "--ray"]
    env = {"RAY_TMPDIR": ray_home}
    if how == "argument":
        argv.append(address)
    else:
        env["RAY_ADDRESS"] = address
    cmd, env = tool(*argv, env=env)
    t0 = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    assert time.monotonic() - t0 < 60
    assert r.returncode == 1 and r.stderr == f"quillstem-tools: no Ray cluster answers at {address} " \
                                             f"(Connection refused)\n"
    assert leftovers(tmp_path / "t") == []


@pytest.mark.skipif(SANITIZED, reason="Ray's own processes would inherit the sanitizer runtime")
def test_ray_never_follows_a_stale_recorded_address(tmp_path, capsys, jsonl_corpus, ray_home, monkeypatch):
    Path(ray_home, "ray").mkdir()
    stale = f"127.0.0.1:{_free_port()}"
    Path(ray_home, "ray", "ray_current_cluster").write_text(stale)  # as a dead `ray start` leaves it
    # "auto" means that cluster: refused at once (it retried for ever before)
    cmd, env = tool("encode", jsonl_corpus, "--vocab", VOCAB, "--output", tmp_path / "t", "-q", "--ray", "auto",
                    env={"RAY_TMPDIR": ray_home})
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and r.stderr == (f"quillstem-tools: no Ray cluster answers at {stale}, the address an "
                                              f"earlier `ray start` recorded (Connection refused)\n")
    # no address means a local cluster: a new one, not the dead one
    from quillstem_tools.ray_job import _address_to_use
    monkeypatch.setenv("RAY_TMPDIR", ray_home)
    monkeypatch.delenv("RAY_ADDRESS", raising=False)
    assert _address_to_use(None, quiet=False) == "local"
    assert f"recorded at {stale} does not answer (Connection refused); starting a local one" in capsys.readouterr().err
    Path(ray_home, "ray", "ray_current_cluster").unlink()
    assert _address_to_use(None, quiet=False) is None  # nothing recorded: ray.init starts one as before


@pytest.fixture(scope="module")
def ray_cluster():
    """One local cluster for the tests that need a live one; the runs connect to its address."""
    if SANITIZED:
        pytest.skip("Ray's own processes would inherit the sanitizer runtime")
    ray = pytest.importorskip("ray")
    term = signal.getsignal(signal.SIGTERM)  # ray.init installs its own handler and leaves it
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    try:
        yield ray.get_runtime_context().gcs_address
    finally:
        ray.shutdown()
        signal.signal(signal.SIGTERM, term)


@pytest.mark.parametrize("sig, when", [(signal.SIGTERM, "reading"), (signal.SIGINT, "finishing")])
def test_ray_run_interrupted_is_one_line_and_130(tmp_path, jsonl_corpus, ray_cluster, sig, when):
    pause = {"QUILLSTEM_TOOLS_TEST_PAUSE": "before-renames:30"} if when == "finishing" else {}
    proc = start("encode", jsonl_corpus, "--vocab", VOCAB, "--output", tmp_path / "t", "-q", "--ray", ray_cluster,
                 env=pause)
    if when == "finishing":
        wait_for_line(proc, "test pause", timeout=120)
    else:  # as soon as the output files are open: the cluster is still starting its workers
        deadline = time.monotonic() + 120
        while not list(tmp_path.glob("t.bin.tmp*")) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert err.splitlines()[-1] == "quillstem-tools: interrupted; no output was left behind"
    assert "Traceback" not in err and (when == "finishing" or err.count("\n") == 1), err
    assert leftovers(tmp_path / "t") == []


# ---- bounds -------------------------------------------------------------------------------

_LOAD_CHILD = """
import resource, sys
from quillstem_tools import load_tokens
size = int(sys.argv[2])
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
# room for the memory map of the ids and 64 MB more: reading them whole to check the CRC would not fit
resource.setrlimit(resource.RLIMIT_AS, (vm + size + (64 << 20),) * 2)
ids, offsets = load_tokens(sys.argv[1])
print(len(ids), offsets.tolist())
"""


@pytest.mark.skipif(SANITIZED, reason="sanitizers reserve address space of their own")
def test_load_tokens_checks_a_large_pair_in_bounded_memory(tmp_path):
    size = 512 << 20  # a sparse file of zero ids: no disk space, all of it read for the CRC
    with open(tmp_path / "t.bin", "wb") as f:
        f.truncate(size)
    crc, zeros = 0, bytes(4 << 20)
    for _ in range(size // len(zeros)):
        crc = zlib.crc32(zeros, crc)
    body = np.array([0, size // 2], dtype="<u8").tobytes()
    (tmp_path / "t.idx").write_bytes(b"QSTOKIDX" + struct.pack("<IIQQII", 2, 2, 1, size, crc, zlib.crc32(body)) + body)
    r = subprocess.run([sys.executable, "-c", _LOAD_CHILD, str(tmp_path / "t"), str(size)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{size // 2} [0, {size // 2}]\n"


@pytest.mark.skipif(SANITIZED, reason="Ray's own processes would inherit the sanitizer runtime")
def test_ray_gives_up_on_a_port_that_answers_but_is_no_cluster(tmp_path, jsonl_corpus, ray_home):
    with socket.socket() as listener:  # accepts connections and says nothing
        listener.bind(("0.0.0.0", 0))
        listener.listen(16)
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        cmd, env = tool("encode", jsonl_corpus, "--vocab", VOCAB, "--output", tmp_path / "t", "-q", "--ray", address,
                        env={"RAY_TMPDIR": ray_home})
        t0 = time.monotonic()
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)  # retried for ever before
    assert time.monotonic() - t0 < 120
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"quillstem-tools: cannot start or reach a Ray cluster at {address}: ")
    assert r.stderr.count("\n") == 1, r.stderr
    assert leftovers(tmp_path / "t") == []
