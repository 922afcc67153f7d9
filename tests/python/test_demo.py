"""examples/demo.py, the program behind `make run`: vocabulary choice, input handling, output."""
import io
import json
import sys
import types
from pathlib import Path

import pytest

import quillstem_core as qc

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.fixture
def demo(monkeypatch, tmp_path):
    # Loaded as a fresh module of its own, so that the test can patch it.
    module = types.ModuleType("quillstem_demo")
    module.__file__ = str(DEMO)
    exec(compile(DEMO.read_text(encoding="utf-8"), str(DEMO), "exec"), module.__dict__)
    monkeypatch.setattr(module, "TARGET_BYTES", 5_000)  # keep the timing part short
    monkeypatch.setattr(module, "DEFAULT_VOCAB", tmp_path / "no_default_vocab.json")
    return module


def run(demo, capsys, *argv, stdin=None, monkeypatch=None):
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8"))
    rc = demo.main(list(argv))
    out = capsys.readouterr()
    return rc, out.out, out.err


def test_built_in_sample_with_a_mined_vocabulary(demo, capsys):
    rc, out, err = run(demo, capsys)
    assert rc == 0 and err == ""
    assert "built-in sample" in out and "mined from the input" in out
    assert out.count("  tokens (") == demo.SHOW_LINES and out.count("  ids    (") == demo.SHOW_LINES
    assert "encode_batch (worker pool)" in out and "encode (one text at a time)" in out
    assert len(out.splitlines()) <= 16


def test_mined_vocabulary_covers_its_text_with_ids(demo):
    vocab = demo.mine_vocab(demo.SAMPLE)
    assert [i for _, _, i in vocab] == list(range(len(vocab)))
    assert len({t for t, _, _ in vocab}) == len(vocab)
    tok = qc.FastTokenizer(vocab, byte_fallback=False)
    for line in demo.SAMPLE.splitlines():
        tokens = tok.encode(line)
        assert "".join(tokens) == qc.fast_normalize(line)
        assert len(tok.encode_ids(line)) == len(tokens)
    # characters it has never seen still encode, through its byte tokens (with ids)
    assert len(qc.FastTokenizer(vocab).encode_ids("\u0416\u4e2d")) == 5


def test_default_vocabulary_file_is_used_when_present(demo, capsys, tmp_path, monkeypatch):
    path = tmp_path / "default_vocab.json"
    entries = [["<|unk|>", 0.0, 0]] + [[f"<0x{b:02X}>", -12.0, b + 1] for b in range(256)]
    entries += [["\u2581hello", -2.0, 257], ["hello", -2.0, 258], ["\u2581", -3.0, 259]]
    path.write_text(json.dumps(entries), encoding="utf-8")
    monkeypatch.setattr(demo, "DEFAULT_VOCAB", path)
    rc, out, _ = run(demo, capsys, "-", stdin=b"hello hello\n", monkeypatch=monkeypatch)
    assert rc == 0
    assert "260 tokens" in out and "mined" not in out
    assert "['hello', '\u2581hello']" in out and "[258, 257]" in out


def test_vocab_option_and_input_file(demo, capsys, tmp_path):
    vocab = tmp_path / "v.json"
    vocab.write_text(json.dumps([["a", -1.0, 7], ["\u2581", -1.0, 8]]), encoding="utf-8")
    text = tmp_path / "in.txt"
    text.write_text("a a\n\nb\n", encoding="utf-8")
    rc, out, _ = run(demo, capsys, str(text), "--vocab", str(vocab))
    assert rc == 0
    assert f"input: {text}" in out and "3 lines" in out and f"2 tokens ({vocab}" in out
    assert "[7, 8, 7]" in out
    # 'b' falls back to a byte token that this vocabulary has no id for
    assert 'ids: decoded token "<0x62>" has no integer ID' in out


@pytest.mark.parametrize("content, message", [
    (b"[[\"a\", -1.0]]", "entry 0 is not [token, log_p, id]"),
    (b"{\"a\": 1}", "expected a JSON array"),
    (b"[[\"a\", -1.0, 1]", "cannot read vocabulary"),
    (b"[[\"\", -1.0, 1]]", "token must not be empty"),
    (b"[[\"a\", -1.0, -1]]", "id outside"),
    (b"[[\"a\", NaN, 1]]", "log_p must be finite"),
    (b"[[\"a\", true, 1]]", "entry 0 is not"),
])
def test_bad_vocabulary_files_are_reported_in_one_line(demo, capsys, tmp_path, content, message):
    vocab = tmp_path / "bad.json"
    vocab.write_bytes(content)
    rc, out, err = run(demo, capsys, "--vocab", str(vocab))
    assert rc == 1 and out == ""
    assert err.startswith("demo: ") and message in err and err.count("\n") == 1


def test_bad_input_is_reported_in_one_line(demo, capsys, tmp_path, monkeypatch):
    bad = tmp_path / "latin1.txt"
    bad.write_bytes("caf\xe9\n".encode("latin-1"))
    for argv in ([str(bad)], [str(tmp_path / "missing.txt")], ["--vocab", str(tmp_path / "missing.json")]):
        rc, out, err = run(demo, capsys, *argv)
        assert rc == 1 and out == "" and err.startswith("demo: ")
    rc, out, _ = run(demo, capsys, "-", stdin=b"", monkeypatch=monkeypatch)
    assert rc == 0 and "nothing to encode" in out


def test_timing_batch_repeats_small_inputs_and_cuts_big_ones(demo):
    assert demo.timing_batch(["ab", "c"], 7) == (["ab", "c", "ab", "c", "ab"], 8)
    big = ["x" * 600, "é" * 600, "z"]
    assert demo.timing_batch(big, 1000) == (big[:2], 1800)


def test_shipped_default_vocabulary_encodes_the_sample(demo):
    real = DEMO.parents[1] / "data" / "default_vocab.json"
    if not real.exists():
        pytest.skip("no data/default_vocab.json in this checkout")
    vocab = demo.load_json_vocab(real)
    tok = qc.FastTokenizer(vocab, byte_fallback=True)
    lines = demo.SAMPLE.splitlines()
    # every token has an id, byte tokens included, so the ids form never fails
    assert [len(ids) for ids in tok.encode_ids_batch(lines)] == [len(t) for t in tok.encode_batch(lines)]
    assert "".join(tok.encode(lines[0])) == qc.fast_normalize(lines[0])
