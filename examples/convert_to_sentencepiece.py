"""Convert a QuillStem vocabulary JSON ([[token, score, id], ...]) into a
`sentencepiece` unigram model file with the same pieces, scores and ids.
Nothing is trained: the model proto is written directly.

    python examples/convert_to_sentencepiece.py vocab.json out.model

Normalization: the package's built-in NFKC rule, no dummy prefix, spaces
kept as they are and written as U+2581. Byte fallback is on; byte pieces
"<0xHH>" the vocabulary lacks are appended after its last id (the package
needs all 256), with a score below every other piece. Not reproduced: the
regex pre-tokenizer (the package segments whole texts) and the metaspace
escape of a literal U+2581.
"""

from __future__ import annotations

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import common  # noqa: E402

BYTE_TOKEN = re.compile(r"<0x[0-9A-F]{2}>\Z")


def build_model_proto(vocab: list[list]) -> bytes:
    """`vocab`: entries [token, score, id] with ids 0..n-1 and a "<|unk|>"."""
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2 as pb

    entries = sorted(vocab, key=lambda e: e[2])
    if [e[2] for e in entries] != list(range(len(entries))):
        raise ValueError("ids must be exactly 0..n-1")
    unk_ids = [e[2] for e in entries if e[0] == common.UNK]
    if not unk_ids:
        raise ValueError('the vocabulary has no "<|unk|>" token')
    m = pb.ModelProto()
    lowest = min(float(e[1]) for e in entries)
    seen = set()
    for tok, score, tid in entries:
        p = m.pieces.add()
        p.piece = tok
        p.score = float(score)
        if tid == unk_ids[0]:
            p.type = pb.ModelProto.SentencePiece.UNKNOWN
        elif BYTE_TOKEN.match(tok):
            p.type = pb.ModelProto.SentencePiece.BYTE
        elif tok in seen or tok == common.UNK:
            # the package refuses duplicate pieces; keep the id slot unusable
            p.piece = f"<dup_{tid}>"
            p.type = pb.ModelProto.SentencePiece.UNUSED
        else:
            p.type = pb.ModelProto.SentencePiece.NORMAL
        seen.add(tok)
    for b in range(256):
        tok = f"<0x{b:02X}>"
        if tok not in seen:
            p = m.pieces.add()
            p.piece, p.score, p.type = tok, lowest - 1.0, pb.ModelProto.SentencePiece.BYTE
    t = m.trainer_spec
    t.model_type = pb.TrainerSpec.UNIGRAM
    t.vocab_size = len(m.pieces)
    t.byte_fallback = True
    t.unk_id, t.bos_id, t.eos_id, t.pad_id = unk_ids[0], -1, -1, -1
    t.unk_piece = common.UNK
    norm = pb.NormalizerSpec()
    norm.ParseFromString(spm.SentencePieceNormalizer(rule_name="nfkc").serialized_normalizer_spec())
    norm.add_dummy_prefix = False
    norm.remove_extra_whitespaces = False
    norm.escape_whitespaces = True
    m.normalizer_spec.CopyFrom(norm)
    return m.SerializeToString()


def load(vocab: list[list]):
    """A SentencePieceProcessor for the vocabulary, built in memory."""
    import sentencepiece as spm

    return spm.SentencePieceProcessor(model_proto=build_model_proto(vocab))


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    vocab = common.load_vocab(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(build_model_proto(vocab))
    print(f"wrote {sys.argv[2]} ({len(vocab)} tokens)")


if __name__ == "__main__":
    main()
