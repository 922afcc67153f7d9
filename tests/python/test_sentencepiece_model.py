"""The core's SentencePiece model reader against the `sentencepiece` package's own protocol-buffer classes,
on models that package trains here under several option sets, and on damaged files."""
import os
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import quillstem_core as qc

spm = pytest.importorskip("sentencepiece")
from sentencepiece import sentencepiece_model_pb2 as pb2  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
UNDER_SANITIZER = bool(os.environ.get("QUILLSTEM_SANITIZER")) or any(
    s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan"))

# Option sets an encoder must honour, each as the trainer takes them.
OPTION_SETS = {
    "nmt_nfkc_byte_fallback": dict(normalization_rule_name="nmt_nfkc", byte_fallback=True),
    "nfkc_no_dummy_split_digits": dict(normalization_rule_name="nfkc", add_dummy_prefix=False, split_digits=True,
                                       pad_id=3, bos_id=-1, unk_piece="[UNK]"),
    "identity_whitespace_user_symbols": dict(
        normalization_rule_name="identity", remove_extra_whitespaces=False, user_defined_symbols=["<sep>", "▁▁", "🙂"],
        control_symbols=["<ctl>"], allow_whitespace_only_pieces=True, split_by_whitespace=False),
    "nmt_nfkc_cf_suffix": dict(normalization_rule_name="nmt_nfkc_cf", treat_whitespace_as_suffix=True,
                               max_sentencepiece_length=8, split_by_unicode_script=False, split_by_number=False),
}

TRAINER_FIELDS = ["model_type", "vocab_size", "max_sentencepiece_length", "split_by_unicode_script",
                  "split_by_number", "split_by_whitespace", "treat_whitespace_as_suffix",
                  "allow_whitespace_only_pieces", "split_digits", "byte_fallback", "unk_id", "bos_id", "eos_id",
                  "pad_id", "unk_piece", "bos_piece", "eos_piece", "pad_piece", "unk_surface"]
NORMALIZER_FIELDS = ["name", "precompiled_charsmap", "add_dummy_prefix", "remove_extra_whitespaces",
                     "escape_whitespaces", "normalization_rule_tsv"]


def training_lines():
    base = (ROOT / "tests" / "data" / "multilingual.txt").read_text(encoding="utf-8").splitlines()
    rng = random.Random(7)
    words = " ".join(base).split()
    extra = [" ".join(rng.choices(words, k=12)) + f" {rng.randrange(10**6)}" for _ in range(600)]
    return [line for line in base if line.strip()] + extra


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """name -> serialized model, trained once for the module."""
    lines = training_lines()
    out = {}
    for name, options in [*OPTION_SETS.items(), ("bpe", dict(model_type="bpe"))]:
        prefix = tmp_path_factory.mktemp("spm") / name
        spm.SentencePieceTrainer.train(sentence_iterator=iter(lines), model_prefix=str(prefix), vocab_size=1000,
                                       hard_vocab_limit=False, num_threads=1, minloglevel=2, **options)
        out[name] = Path(str(prefix) + ".model").read_bytes()
    return out


def expected(data):
    """What sentencepiece's own classes parse from the file, in the reader's shape."""
    m = pb2.ModelProto()
    m.ParseFromString(data)
    t = m.trainer_spec
    trainer = {f: getattr(t, f) for f in TRAINER_FIELDS}
    trainer["control_symbols"] = list(t.control_symbols)
    trainer["user_defined_symbols"] = list(t.user_defined_symbols)

    def section(field):
        if not m.HasField(field):
            return None
        s = getattr(m, field)
        return {f: getattr(s, f) for f in NORMALIZER_FIELDS}

    return {"pieces": [(p.piece, p.score, p.type) for p in m.pieces], "trainer_spec": trainer,
            "normalizer_spec": section("normalizer_spec"),
            "denormalizer_spec": section("denormalizer_spec")}


def bits(model):
    """The model with each score as its float32 bits, so that NaN scores compare equal too."""
    return {**model, "pieces": [(p, struct.pack("<f", score), t) for p, score, t in model["pieces"]]}


@pytest.mark.parametrize("name", OPTION_SETS)
def test_every_field_matches_sentencepiece(models, name):
    data = models[name]
    got = qc._read_sentencepiece_model(data)
    want = expected(data)
    assert got == want
    # the trained options did reach the file, so the comparison above covers them
    assert got["normalizer_spec"]["name"] == OPTION_SETS[name]["normalization_rule_name"]
    for key, value in OPTION_SETS[name].items():
        if key in got["trainer_spec"]:
            assert got["trainer_spec"][key] == value, key
    types = {t for _, _, t in got["pieces"]}
    assert {2, 3} <= types  # unknown and control pieces are there
    if name == "nmt_nfkc_byte_fallback":
        assert sum(t == 6 for _, _, t in got["pieces"]) == 256
    if name == "identity_whitespace_user_symbols":
        assert 4 in types


def test_the_same_fields_after_sentencepiece_rewrites_a_model(models):
    """Fields set by hand (a denormalizer, odd types, ids) through sentencepiece's own writer."""
    m = pb2.ModelProto()
    m.ParseFromString(models["nmt_nfkc_byte_fallback"])
    m.denormalizer_spec.name = "custom"
    m.denormalizer_spec.normalization_rule_tsv = "41\t61\n"
    m.denormalizer_spec.add_dummy_prefix = False
    m.pieces[5].type = pb2.ModelProto.SentencePiece.UNUSED
    m.pieces[6].score = -1e30
    m.trainer_spec.eos_id = -1
    m.trainer_spec.vocab_size = 2**31 - 1
    data = m.SerializeToString()
    assert qc._read_sentencepiece_model(data) == expected(data)


def test_other_model_types_are_refused(models):
    with pytest.raises(ValueError, match=r"^model is a BPE model; only unigram models are supported$"):
        qc._read_sentencepiece_model(models["bpe"])
    for type_, word in [("WORD", "word"), ("CHAR", "char")]:
        m = pb2.ModelProto()
        m.ParseFromString(models["nfkc_no_dummy_split_digits"])
        m.trainer_spec.model_type = getattr(pb2.TrainerSpec, type_)
        with pytest.raises(ValueError, match=rf"^model is a {word} model; only unigram models are supported$"):
            qc._read_sentencepiece_model(m.SerializeToString())


def test_damaged_models_are_refused_with_a_place(models):
    data = models["nmt_nfkc_byte_fallback"]
    with pytest.raises(TypeError):
        qc._read_sentencepiece_model(bytearray(data))
    # Every cut of a model inside a field is refused with the offset where it was found.
    rng = random.Random(3)
    refused = 0
    for cut in sorted(rng.sample(range(1, len(data)), 200)):
        try:
            got = qc._read_sentencepiece_model(data[:cut])
        except ValueError as e:
            refused += 1
            assert str(e).startswith("model: ") and " at byte offset " in str(e), str(e)
            assert int(str(e).rsplit(" ", 1)[1]) <= cut
        else:  # a cut between top-level fields leaves a shorter valid model
            assert bits(got) == bits(expected(data[:cut]))
    assert refused > 150
    # Random garbage and random byte changes (of the model without its character map, so that they hit the
    # structure): refused (the reader also refuses a string that is not UTF-8, a known field of the wrong wire
    # type and an unknown enum value, which protocol buffers let through), or parsed as sentencepiece parses them.
    m = pb2.ModelProto()
    m.ParseFromString(data)
    m.normalizer_spec.precompiled_charsmap = m.normalizer_spec.precompiled_charsmap[:64]
    data = m.SerializeToString()
    for i in range(2000):
        if i % 2:
            bad = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        else:
            bad = bytearray(data)
            for _ in range(rng.randrange(1, 4)):
                bad[rng.randrange(len(bad))] = rng.randrange(256)
            bad = bytes(bad)
        try:
            got = qc._read_sentencepiece_model(bad)
        except ValueError as e:
            assert " at byte offset " in str(e) or "only unigram models" in str(e), str(e)
        else:  # the reader is the stricter: what it accepts, sentencepiece parses, and alike
            assert bits(got) == bits(expected(bad))


READ_BIG = r"""
import resource, sys
sys.path[:0] = sys.argv[2:]
import quillstem_core as qc
n = int(sys.argv[1])
# n empty piece records (2 bytes each) after a length that claims far more than the file.
data = b"\x0a\x00" * n
with open("/proc/self/statm") as f:
    vm = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + (160 << 20), resource.RLIM_INFINITY))
try:
    qc._read_sentencepiece_model(b"\x0a\xff\xff\xff\xff\x0f")
except ValueError as e:
    assert "declared length 4294967295 exceeds" in str(e), e
m = qc._read_sentencepiece_model(data)
assert len(m["pieces"]) == n
print("ok")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer reserves its own memory")
def test_memory_is_bounded_by_the_input():
    """The worst file per byte (1 MB of empty pieces: 500,000 pieces) fits in a fixed budget with its Python
    result; a declared length beyond the file allocates nothing."""
    done = subprocess.run([sys.executable, "-c", READ_BIG, str(500_000), *sys.path], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
