#!/usr/bin/env python3
"""Train a unigram subword vocabulary: `quillstem-tools train` under its old name.

    python3 examples/train_unigram.py --size 8000 --output vocab.json CORPUS...

The options are those of `quillstem-tools train --help`; the trainer itself,
and the description of its output format, is quillstem_tools/train.py. The
training functions are re-exported here for scripts that import this file.
"""
import sys
from pathlib import Path

try:
    import quillstem_tools  # noqa: F401
except ImportError:  # a checkout whose quillstem_core comes from a CMake build
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from quillstem_tools import cli
from quillstem_tools.reader import Reader, find_inputs
from quillstem_tools.train import (  # noqa: F401
    RESERVED, SHARDS, build_trie, count_pretokens, default_jobs, e_step, m_step, prune,
    required_characters, seed_pieces, split_uncovered, train, vocabulary, write_vocabulary,
)


def corpus_files(paths):
    """The files the trainer reads for these paths, in order."""
    return [Path(s.path) for s in find_inputs(paths).sources]


def read_texts(files):
    """The texts of the files, cut at blank lines."""
    return Reader(find_inputs(files), split="blank")


def main(argv=None):
    rc = cli.main(["train", *(sys.argv[1:] if argv is None else argv)])
    if rc:
        raise SystemExit(rc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
