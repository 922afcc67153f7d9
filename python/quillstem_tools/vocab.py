"""The tokenizer from a vocabulary file, and its buffer and decode methods."""
import json

import numpy as np

import quillstem_core as qc

from . import _compat
from .errors import ToolError


def largest_id(path):
    """The largest id in the vocabulary file: it decides the width of the ids on disk."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        return max((e[2] for e in data if isinstance(e, list) and len(e) == 3 and isinstance(e[2], int)),
                   default=0)
    except (OSError, UnicodeDecodeError, ValueError, TypeError) as e:
        raise ToolError(f"bad vocabulary {path}: {e}") from None


def load_tokenizer(path):
    """A FastTokenizer from the JSON vocabulary file, or a ToolError that says why not."""
    try:
        if hasattr(qc.FastTokenizer, "from_file"):
            return qc.FastTokenizer.from_file(str(path))
        return _compat.from_file(path)
    except (OSError, UnicodeDecodeError, ValueError, TypeError) as e:
        raise ToolError(f"bad vocabulary {path}: {e}") from None


def encode_buffer(tok, texts):
    """The ids of the texts as one uint32 array and the uint64 offsets of each text in it."""
    if hasattr(tok, "encode_ids_buffer"):
        ids, offsets = tok.encode_ids_buffer(texts)
        return np.frombuffer(ids, dtype=np.uint32), np.frombuffer(offsets, dtype=np.uint64)
    return _compat.encode_ids_buffer(tok, texts)


def load_decoder(path):
    """Something with decode_batch(list of id lists) for the vocabulary file."""
    tok = load_tokenizer(path)
    if hasattr(tok, "decode_batch"):
        return tok
    try:
        return _compat.Decoder(path)
    except (OSError, ValueError) as e:
        raise ToolError(f"bad vocabulary {path}: {e}") from None
