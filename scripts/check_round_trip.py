#!/usr/bin/env python3
"""Checks a token file against its corpus: takes the arguments of the
`quillstem-tools encode` run that wrote it, reads the corpus again with the
same reader and checks that sampled documents decode back to their
normalized text (spaces back from U+2581). Used by `make run`.

    scripts/check_round_trip.py INPUT... --vocab V --output PREFIX [encode options]
"""
import random
import sys

import quillstem_core as qc
from quillstem_tools import load_tokens
from quillstem_tools.cli import _parser
from quillstem_tools.reader import Reader, find_inputs
from quillstem_tools.vocab import load_decoder

SAMPLE = 1000


def denormalized(text, space_char="\u2581"):
    """The normalizer's substitutions undone, read left to right: U+2581 back
    to a space, the escapes U+E000 U+E001 and U+E000 U+E000 back to what
    they stand for."""
    out, i = [], 0
    while i < len(text):
        pair = text[i:i + 2]
        if pair == "\ue000\ue001":
            out.append(space_char)
        elif pair == "\ue000\ue000":
            out.append("\ue000")
        else:
            out.append(" " if text[i] == space_char else text[i])
            i += 1
            continue
        i += 2
    return "".join(out)


def main(argv):
    args = _parser()[0].parse_args(["encode", *argv])
    ids, offsets = load_tokens(args.output)
    n = len(offsets) - 1
    picks = set(random.Random(0).sample(range(n), min(SAMPLE, n)))
    decoder = load_decoder(args.vocab)
    texts = [t for i, t in enumerate(Reader(find_inputs(args.inputs), args.split, args.field, args.errors))
             if i in picks]
    lists = [ids[offsets[i]:offsets[i + 1]].tolist() for i in sorted(picks)]
    if args.eos is not None:
        lists = [x[:-1] for x in lists]
    bad = 0
    for text, decoded in zip(texts, decoder.decode_batch(lists)):
        bad += decoded != denormalized(qc.fast_normalize(text))
    print(f"round trip: {len(picks) - bad:,} of {len(picks):,} sampled documents decode back to their "
          f"normalized text", file=sys.stderr)
    return 1 if bad or len(texts) != len(picks) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
