"""Convert a QuillStem vocabulary JSON ([[token, score, id], ...]) into a
tokenizer for the `tokenizers` package: a Unigram model with byte fallback,
the same scores and ids, and a pipeline as close to QuillStem's as that
package allows.

    python examples/convert_to_hf_tokenizers.py vocab.json tokenizer.json

Pipeline: NFKC, Unicode spaces folded, the metaspace escape (U+E000 doubled,
a literal U+2581 written as U+E000 U+E001), spaces to U+2581, then a Split
with QuillStem's full pre-tokenizer pattern (translated to the Oniguruma
dialect). Not reproduced: the snapping of pre-tokens to grapheme clusters.
"""

from __future__ import annotations

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import common  # noqa: E402

UNICODE_SPACES = "[\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]"


def convert(vocab: list[list]):
    """`vocab`: entries [token, score, id] with ids 0..n-1 and a "<|unk|>"."""
    from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers

    entries = sorted(vocab, key=lambda e: e[2])
    if [e[2] for e in entries] != list(range(len(entries))):
        raise ValueError("ids must be exactly 0..n-1")
    unk_id = next(e[2] for e in reversed(entries) if e[0] == common.UNK)
    tok = Tokenizer(models.Unigram([(e[0], float(e[1])) for e in entries], unk_id=unk_id, byte_fallback=True))
    tok.normalizer = normalizers.Sequence(
        [
            normalizers.NFKC(),
            normalizers.Replace(Regex(UNICODE_SPACES), " "),
            normalizers.Replace("\ue000", "\ue000\ue000"),
            normalizers.Replace(common.METASPACE, "\ue000\ue001"),
            normalizers.Replace(" ", common.METASPACE),
        ]
    )
    tok.pre_tokenizer = pre_tokenizers.Split(Regex(common.full_pattern_onig()), behavior="isolated")
    tok.decoder = decoders.Sequence(
        [decoders.Replace(common.METASPACE, " "), decoders.ByteFallback(), decoders.Fuse()]
    )
    return tok


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    vocab = common.load_vocab(sys.argv[1])
    convert(vocab).save(sys.argv[2])
    print(f"wrote {sys.argv[2]} ({len(vocab)} tokens)")


if __name__ == "__main__":
    main()
