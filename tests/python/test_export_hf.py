"""quillstem-tools export-hf: the files load in `tokenizers` and `transformers`
and give QuillStem's ids, on the fortune corpus and multilingual text; the
cases the two pipelines cannot agree on are pinned down here."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import quillstem_core as qc
from quillstem_tools import hf
from quillstem_tools.errors import ToolError

tokenizers = pytest.importorskip("tokenizers")

ROOT = pathlib.Path(__file__).resolve().parents[2]
VOCAB = ROOT / "data" / "default_vocab.json"
MULTILINGUAL = ROOT / "tests" / "data" / "multilingual.txt"


def fortune_documents(every=25):
    """Every `every`-th fortune: from build/corpus/fortunes (what `make run`
    assembles) or from Debian's fortune files directly."""
    built = ROOT / "build" / "corpus" / "fortunes"
    docs = []
    if built.is_dir():
        for path in sorted(built.glob("*.txt")):
            docs += [d for d in path.read_text(encoding="utf-8").split("\n\n") if d.strip()]
    else:
        system = pathlib.Path("/usr/share/games/fortunes")
        for path in sorted(system.glob("*")) if system.is_dir() else []:
            if path.is_file() and not path.suffix:
                text = path.read_bytes().decode("utf-8", "replace")
                docs += [d for d in text.split("\n%\n") if d.strip()]
    return docs[::every]


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    out = tmp_path_factory.mktemp("hf") / "tok"
    r = subprocess.run([sys.executable, "-m", "quillstem_tools", "export-hf", str(VOCAB), str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "8,000 tokens" in r.stderr
    return out


def differing(texts, want, got):
    return [(t[:80], w, g) for t, w, g in zip(texts, want, got) if w != g]


def test_tokenizers_gives_quillstem_ids_on_fortunes_and_multilingual_text(exported):
    texts = fortune_documents()
    if len(texts) < 1000:
        pytest.skip("no fortune corpus (make run assembles build/corpus/fortunes; or apt-get install fortunes)")
    texts += MULTILINGUAL.read_text(encoding="utf-8").splitlines()
    tok = qc.FastTokenizer.from_file(str(VOCAB))
    hf_tok = tokenizers.Tokenizer.from_file(str(exported / "tokenizer.json"))
    want = tok.encode_ids_batch(texts)
    got = [e.ids for e in hf_tok.encode_batch(texts, add_special_tokens=False)]
    assert differing(texts, want, got) == []
    # decoding agrees too
    assert hf_tok.decode_batch(got[:500], skip_special_tokens=False) == tok.decode_batch(want[:500])


def test_transformers_loads_the_directory_with_its_special_tokens(exported):
    transformers = pytest.importorskip("transformers")
    fast = transformers.PreTrainedTokenizerFast.from_pretrained(str(exported))
    auto = transformers.AutoTokenizer.from_pretrained(str(exported))
    assert fast.unk_token == "<|unk|>" and fast.unk_token_id == 0
    assert json.loads((exported / "tokenizer_config.json").read_text())["unk_token"] == "<|unk|>"
    tok = qc.FastTokenizer.from_file(str(VOCAB))
    texts = MULTILINGUAL.read_text(encoding="utf-8").splitlines() + fortune_documents(every=200)
    for t in (fast, auto):
        got = [t(x, add_special_tokens=False)["input_ids"] for x in texts]
        assert differing(texts, tok.encode_ids_batch(texts), got) == []


# ---- where the pipelines cannot agree, shown on small vocabularies ------------------


def export_small(tmp_path, vocab):
    path = tmp_path / "v.json"
    path.write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    hf.export_hf(path, tmp_path / "out")
    return qc.FastTokenizer.from_file(str(path)), tokenizers.Tokenizer.from_file(str(tmp_path / "out" /
                                                                                       "tokenizer.json"))


BYTES = [[f"<0x{b:02X}>", -20.0] for b in range(256)]


def test_known_disagreements(tmp_path):
    # 1. Grapheme snapping: QuillStem extends a pre-token to the end of its
    #    grapheme cluster, so a token spanning a letter and a combining mark
    #    that NFKC leaves apart ("x" + U+0301) is used; tokenizers splits at the
    #    mark. 2. A vocabulary without byte tokens: QuillStem's encode_ids
    #    refuses a character it cannot spell, tokenizers gives the unknown id.
    vocab = [["<|unk|>", 0.0], ["x", -2.0], ["x\u0301", -1.0], ["y", -2.0]]
    tok, hf_tok = export_small(tmp_path, [[t, s, i] for i, (t, s) in enumerate(vocab)])
    assert tok.encode("x\u0301y") == ["x\u0301", "y"]
    assert hf_tok.encode("x\u0301y").tokens[0] == "x"
    with pytest.raises(ValueError, match="no integer ID"):
        tok.encode_ids("é")
    assert hf_tok.encode("é").ids == [0]
    # with byte tokens and no cross-cluster token, the same text agrees
    vocab = [[t, s, i] for i, (t, s) in enumerate([["<|unk|>", 0.0], ["x", -2.0], ["y", -2.0]] + BYTES)]
    tok, hf_tok = export_small(tmp_path, vocab)
    for text in ("x\u0301y", "é", "x\u2581y\ue000", "  x  y"):
        assert hf_tok.encode(text).ids == tok.encode_ids(text), text


def test_escapes_decode_back(tmp_path):
    vocab = [[t, s, i] for i, (t, s) in enumerate([["<|unk|>", 0.0], ["a", -1.0], ["\u2581", -2.0]] + BYTES)]
    tok, hf_tok = export_small(tmp_path, vocab)
    for text in ("a\u2581a", "a\ue000a", "a a"):
        ids = tok.encode_ids(text)
        assert hf_tok.encode(text).ids == ids
        assert hf_tok.decode(ids) == tok.decode(ids) == text


# ---- the files ----------------------------------------------------------------------


@pytest.mark.parametrize("content, message", [
    ("[", "bad vocabulary"),
    ("[]", "not a non-empty list"),
    ('[["a", -1.0, 0], ["b", -1.0, 2]]', "not exactly 0..1"),
    ('[["a", -1.0, 0], ["a", -2.0, 1]]', "appears twice"),
    ('[["a", "x", 0]]', "entry 0"),
])
def test_bad_vocabularies_are_refused_and_nothing_is_written(tmp_path, content, message):
    path = tmp_path / "v.json"
    path.write_text(content)
    with pytest.raises(ToolError, match=message):
        hf.export_hf(path, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_pattern_is_the_cores(tmp_path):
    # The wheel carries patterns.txt beside the module; a checkout reads the core's copy.
    alternatives = hf.full_alternatives()
    assert len(alternatives) == 13
    assert "\\U" not in hf.onig_pattern(alternatives) and "\\x{1f300}" in hf.onig_pattern(alternatives)


def test_rewrite_replaces_both_files_and_never_the_vocabulary(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "tokenizer.json").write_text("old")
    (out / "tokenizer_config.json").write_text("old")
    (out / "config.json").write_text("model")
    hf.export_hf(VOCAB, out)
    assert json.loads((out / "tokenizer.json").read_text())["model"]["type"] == "Unigram"
    assert json.loads((out / "tokenizer_config.json").read_text())["tokenizer_class"] == "PreTrainedTokenizerFast"
    assert (out / "config.json").read_text() == "model"
    assert sorted(os.listdir(out)) == ["config.json", "tokenizer.json", "tokenizer_config.json"]
    # the vocabulary itself named as the output
    vocab = out / "tokenizer.json"
    with pytest.raises(ToolError, match="overwrite the vocabulary"):
        hf.export_hf(vocab, out)


EXPORT_BOUND = r"""
import json, os, random, resource, sys
from quillstem_tools import hf
r = random.Random(1)
tokens = {"<|unk|>"}
while len(tokens) < 100_000:
    tokens.add("".join(r.choice("abcdefghijklmnopqrstuvwxyzéж中") for _ in range(r.randint(2, 10))))
path = os.path.join(sys.argv[1], "v.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump([[t, -r.uniform(1, 20), i] for i, t in enumerate(sorted(tokens))], f, ensure_ascii=False)
resource.setrlimit(resource.RLIMIT_AS, (512 << 20,) * 2)
print(hf.export_hf(path, os.path.join(sys.argv[1], "out")))
"""


@pytest.mark.skipif(bool(os.environ.get("QUILLSTEM_SANITIZER")) or "san" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps its own accounts of memory")
def test_a_100k_token_vocabulary_exports_in_512_mb(tmp_path):
    # about 20 times the vocabulary file (4 MB here) besides the interpreter
    r = subprocess.run([sys.executable, "-c", EXPORT_BOUND, str(tmp_path)], capture_output=True, text=True,
                       timeout=300, env={**os.environ, "PYTHONPATH": str(ROOT / "python")})
    assert r.returncode == 0 and r.stdout.strip() == "100000", r.stderr
