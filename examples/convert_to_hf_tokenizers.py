"""Convert a QuillStem vocabulary JSON ([[token, score, id], ...]) into a
tokenizer for the `tokenizers` package: a Unigram model with byte fallback,
the same scores and ids, and a pipeline as close to QuillStem's as that
package allows. The conversion is `quillstem-tools export-hf`'s
(quillstem_tools.hf, which writes the files without `tokenizers`); this
example turns it into a live `tokenizers.Tokenizer`.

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from quillstem_tools import hf  # noqa: E402


def convert(vocab: list[list]):
    """`vocab`: entries [token, score, id] with ids 0..n-1 and a "<|unk|>"."""
    from tokenizers import Tokenizer

    entries = sorted(((e[0], float(e[1]), e[2]) for e in vocab), key=lambda e: e[2])
    if [e[2] for e in entries] != list(range(len(entries))):
        raise ValueError("ids must be exactly 0..n-1")
    return Tokenizer.from_str(json.dumps(hf.tokenizer_json(entries)))


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tok = convert([list(e) for e in hf.read_vocab(sys.argv[1])])
    tok.save(sys.argv[2])
    print(f"wrote {sys.argv[2]} ({tok.get_vocab_size()} tokens)")


if __name__ == "__main__":
    main()
