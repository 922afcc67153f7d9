"""Which files the corpus reader takes (--include, --exclude, --files-from, --verbose) and what
--errors skip does to malformed JSON Lines records, for `encode` and `train` alike."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

import quillstem_core as qc
import quillstem_tools
from quillstem_tools import cli, load_tokens
from quillstem_tools.errors import ToolError
from quillstem_tools.reader import Reader, find_inputs

ROOT = Path(__file__).resolve().parents[2]
VOCAB = ROOT / "data" / "default_vocab.json"

pytestmark = pytest.mark.skipif(not VOCAB.exists(), reason="no data/default_vocab.json")


def run(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out = capsys.readouterr()
    return rc, out.out, out.err


def documents(prefix):
    ids, offsets = load_tokens(prefix)
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


@pytest.fixture(scope="module")
def tok():
    return qc.FastTokenizer([tuple(e) for e in json.loads(VOCAB.read_text(encoding="utf-8"))])


@pytest.fixture
def tree(tmp_path):
    """corpus/ with files at two depths; names relative to corpus/."""
    top = tmp_path / "corpus"
    for rel in ["a.txt", "b.jsonl", "sub/c.txt", "sub/d.txt.gz", "sub/deep/e.txt", "tmp/f.txt", "notes.md"]:
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_bytes(b"")
    return top


def read_names(top, **kw):
    found = find_inputs([top], **kw)
    return sorted(str(Path(s.path).relative_to(top)) for s in found.sources), dict(found.skipped)


@pytest.mark.parametrize("include, exclude, expected", [
    ([], [], ["a.txt", "b.jsonl", "sub/c.txt", "sub/d.txt.gz", "sub/deep/e.txt", "tmp/f.txt"]),
    (["*.txt"], [], ["a.txt", "sub/c.txt", "sub/deep/e.txt", "tmp/f.txt"]),   # the name, at any depth
    (["sub/*"], [], ["sub/c.txt", "sub/d.txt.gz", "sub/deep/e.txt"]),        # the relative path; * crosses /
    (["sub/*.txt"], [], ["sub/c.txt", "sub/deep/e.txt"]),
    (["c.txt", "b.jsonl"], [], ["b.jsonl", "sub/c.txt"]),
    ([], ["tmp/*", "*.gz"], ["a.txt", "b.jsonl", "sub/c.txt", "sub/deep/e.txt"]),
    (["*.txt"], ["e.txt"], ["a.txt", "sub/c.txt", "tmp/f.txt"]),               # exclude wins
    (["*.md"], [], []),                                                       # only among the kinds walked
    (["A.TXT"], [], []),                                                      # case matters
])
def test_include_and_exclude(tree, include, exclude, expected):
    names, skipped = read_names(tree, include=include, exclude=exclude)
    assert names == expected
    # everything else is listed among the skipped with its reason
    assert len(skipped) == 7 - len(expected)
    assert skipped.pop(str(tree / "notes.md")) == "not .txt, .jsonl or .parquet"
    reasons = {f"--exclude {g}" for g in exclude} | ({"matches no --include"} if include else set())
    assert set(skipped.values()) <= reasons
    if include and exclude:
        assert skipped[str(tree / "sub" / "deep" / "e.txt")] == "--exclude e.txt"


def test_files_named_or_listed_are_never_filtered(tree, tmp_path):
    listed = tmp_path / "list"
    listed.write_text(f"{tree / 'tmp' / 'f.txt'}\n")
    found = find_inputs([tree / "notes.md", tree], include=["b.jsonl"], exclude=["*.md", "*.txt"],
                        files_from=listed)
    assert [s.path for s in found.sources] == [str(tree / "notes.md"), str(tree / "b.jsonl"),
                                               str(tree / "tmp" / "f.txt")]


def test_files_from(tmp_path, capsys, tok):
    (tmp_path / "x y.txt").write_text("first file")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "z.txt").write_text("from a listed directory")
    (tmp_path / "d" / "skip.txt").write_text("not this one")
    listed = tmp_path / "list.txt"
    listed.write_bytes(b"# the corpus\n\n   \r\n" + str(tmp_path / "x y.txt").encode() + b"\r\n  # indented comment\n"
                       + str(tmp_path / "d").encode() + b"\n")
    rc, _, err = run(capsys, "encode", "--files-from", listed, "--exclude", "skip.txt", "--vocab", VOCAB,
                     "--output", tmp_path / "t")
    assert rc == 0, err
    assert documents(tmp_path / "t") == [tok.encode_ids("first file"), tok.encode_ids("from a listed directory")]
    # and after the paths given on the command line, from standard input too
    (tmp_path / "first.txt").write_text("zero")
    p = subprocess.run([sys.executable, "-m", "quillstem_tools", "encode", str(tmp_path / "first.txt"),
                        "--files-from", "-", "--vocab", str(VOCAB), "--output", str(tmp_path / "u"), "-q"],
                       input=listed.read_bytes(), capture_output=True)
    assert p.returncode == 0, p.stderr
    assert len(documents(tmp_path / "u")) == 4  # skip.txt is not excluded this time


@pytest.mark.parametrize("lines, message", [
    (["{good}", "", "{missing}"], "list: line 3: cannot read {missing}: No such file or directory"),
    (["-"], "list: line 1: standard input (-) cannot be listed"),
])
def test_files_from_errors_name_the_list_and_line(tmp_path, capsys, lines, message):
    (tmp_path / "good.txt").write_text("text")
    names = {"good": tmp_path / "good.txt", "missing": tmp_path / "missing.txt"}
    (tmp_path / "list").write_text("\n".join(line.format(**names) for line in lines) + "\n")
    for command in (["encode", "--vocab", VOCAB], ["train"]):
        rc, _, err = run(capsys, *command, "--files-from", tmp_path / "list", "--output", tmp_path / "t", "-q")
        assert rc == 1 and err == f"quillstem-tools: {tmp_path}/{message.format(**names)}\n"
        assert list(tmp_path.glob("t*")) == []


def test_files_from_usage_errors(tmp_path, capsys):
    rc, _, err = run(capsys, "encode", "--files-from", tmp_path / "none", "--vocab", VOCAB, "--output", tmp_path / "t")
    assert rc == 1 and "cannot read --files-from" in err and "No such file" in err
    for command in (["encode", "--vocab", VOCAB], ["train"]):
        with pytest.raises(SystemExit) as e:
            cli.main([str(a) for a in command] + ["--output", str(tmp_path / "t")])
        assert e.value.code == 2 and "give at least one INPUT or --files-from FILE" in capsys.readouterr().err
    with pytest.raises(ToolError, match="cannot both read standard input"):
        find_inputs(["-"], files_from="-")


def test_verbose_lists_every_skipped_file(tmp_path, capsys):
    (tmp_path / "c").mkdir()
    (tmp_path / "c" / "keep.txt").write_text("text")
    for i in range(10):
        (tmp_path / "c" / f"n{i}.md").write_text("not read")
    rc, _, err = run(capsys, "encode", tmp_path / "c", "--vocab", VOCAB, "--output", tmp_path / "t")
    assert rc == 0 and "skipped 10: " in err and "n5.md" in err and "n6.md" not in err
    assert "and 4 more (--verbose lists them all)" in err
    rc, _, err = run(capsys, "encode", tmp_path / "c", "--vocab", VOCAB, "--output", tmp_path / "t", "--verbose")
    assert rc == 0 and "skipped 10:\n" in err and f"\n  {tmp_path / 'c' / 'keep.txt'}\n" in err
    assert all(f"\n  {tmp_path / 'c' / f'n{i}.md'} (not .txt, .jsonl or .parquet)" in err for i in range(10))


# ---- malformed records ------------------------------------------------------------------

MALFORMED = [  # a JSON Lines line, and what --errors fail says about it
    ('{"text": "good one"}', None),
    ('{"text": "unclosed', "line {n} is not JSON"),
    ('{"other": "x"}', "line {n} has no field 'text'"),
    ('["text"]', "line {n} has no field 'text'"),
    ('{"text": 3}', "line {n}: field 'text' is int, not a string"),
    ('{"text": null}', "line {n}: field 'text' is null, not a string"),
    ('[' * 100_000, "line {n} is "),   # nested too deeply for the parser, or not JSON
    ('{"text": "good two"}', None),
]


def test_errors_skip_leaves_out_malformed_records(tmp_path, capsys, tok):
    lines = [line.encode() for line, _ in MALFORMED] + [b'{"text": "caf\xe9"}']
    (tmp_path / "r.jsonl").write_bytes(b"\n".join(lines) + b"\n")
    rc, _, err = run(capsys, "encode", tmp_path / "r.jsonl", "--vocab", VOCAB, "--output", tmp_path / "t",
                     "--errors", "skip")
    assert rc == 0, err
    assert documents(tmp_path / "t") == [tok.encode_ids("good one"), tok.encode_ids("good two")]
    assert "2 documents (7 skipped: 1 invalid UTF-8, 6 malformed records)" in err
    for policy in ("fail", "replace"):  # replace mends text; a record without text still stops the run
        for n, (line, message) in enumerate(MALFORMED, 1):
            if message is None:
                continue
            (tmp_path / "one.jsonl").write_text('{"text": "fine"}\n' * (n - 1) + line + "\n")
            rc, _, err = run(capsys, "encode", tmp_path / "one.jsonl", "--vocab", VOCAB, "--output",
                             tmp_path / "f", "--errors", policy, "-q")
            assert rc == 1 and err.startswith(f"quillstem-tools: {tmp_path / 'one.jsonl'}: {message.format(n=n)}")
            assert err.endswith("(use --errors skip to leave such records out)\n") and err.count("\n") == 1
            assert list(tmp_path.glob("f.*")) == []


def test_errors_skip_and_null_parquet_values(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    pq.write_table(pa.table({"text": ["a", None, "b"]}), tmp_path / "p.parquet")
    reader = Reader(find_inputs([tmp_path / "p.parquet"]), errors="skip")
    assert list(reader) == ["a", "b"] and (reader.skipped_malformed, reader.skipped_invalid) == (1, 0)
    with pytest.raises(ToolError, match=r"row 2: column 'text' is null, not a string \(use --errors skip"):
        list(Reader(find_inputs([tmp_path / "p.parquet"])))


def test_python_api_and_train_take_the_reader_options(tmp_path, capsys, tok):
    (tmp_path / "c" / "old").mkdir(parents=True)
    (tmp_path / "c" / "new.jsonl").write_text('{"text": "the cat sat on the mat"}\n{"txt": 1}\n' * 20)
    (tmp_path / "c" / "old" / "x.txt").write_text("left out")
    done = quillstem_tools.encode_corpus([tmp_path / "c"], VOCAB, tmp_path / "t", errors="skip", quiet=True,
                                         exclude=["old/*"])
    assert "20 documents (20 skipped: 20 malformed records)" in done
    assert documents(tmp_path / "t") == [tok.encode_ids("the cat sat on the mat")] * 20
    rc, _, err = run(capsys, "train", tmp_path / "c", "--output", tmp_path / "v.json", "--size", "300",
                     "--jobs", "1", "--errors", "skip", "--exclude", "old/*", "--verbose")
    assert rc == 0, err
    assert "counted            20 texts (20 skipped: 20 malformed records)" in err
    assert "(--exclude old/*)" in err


def test_sharded_runs_take_the_reader_options(tmp_path, capsys, tok):
    (tmp_path / "c" / "old").mkdir(parents=True)
    (tmp_path / "c" / "new.jsonl").write_text('{"text": "the cat sat on the mat"}\n{"txt": 1}\n' * 20)
    (tmp_path / "c" / "old" / "x.txt").write_text("left out")
    rc, _, err = run(capsys, "encode", tmp_path / "c", "--vocab", VOCAB, "--output", tmp_path / "s",
                     "--shard-size", "100", "--errors", "skip", "--exclude", "old/*", "--verbose")
    assert rc == 0, err
    assert "20 documents (20 skipped: 20 malformed records)" in err and "(--exclude old/*)" in err
    docs = quillstem_tools.open_tokens(tmp_path / "s")
    assert [d.tolist() for d in docs[:]] == [tok.encode_ids("the cat sat on the mat")] * 20
    manifest = json.loads((tmp_path / "s.manifest.json").read_text())
    assert {Path(i["path"]).name for i in manifest["job"]["inputs"]} == {"new.jsonl"}
