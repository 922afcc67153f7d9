"""The tokenizer from a vocabulary file, and its batch buffer of ids."""
import json

import numpy as np

import quillstem_core as qc

from .errors import ToolError


def largest_id(path):
    """The largest id in the vocabulary file: it decides the width of the ids on disk."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        if not isinstance(data, list):
            raise ValueError(f"a JSON {type(data).__name__}, not an array of [token, log_p, id] entries")
        return max((e[2] for e in data if isinstance(e, list) and len(e) == 3 and isinstance(e[2], int)),
                   default=0)
    except RecursionError:
        raise ToolError(f"bad vocabulary {path}: JSON nested too deeply") from None
    except (OSError, UnicodeDecodeError, ValueError, TypeError) as e:
        raise ToolError(f"bad vocabulary {path}: {getattr(e, 'strerror', None) or e}") from None


def load_tokenizer(path):
    """A FastTokenizer from the JSON vocabulary file, or a ToolError that says why not."""
    try:
        return qc.FastTokenizer.from_file(str(path))
    except (OSError, UnicodeDecodeError, ValueError, TypeError) as e:
        raise ToolError(f"bad vocabulary {path}: {e}") from None


def encode_buffer(tok, texts):
    """The ids of the texts as one uint32 array and the uint64 offsets of each text in it."""
    ids, offsets = tok.encode_ids_buffer(texts)
    return np.frombuffer(ids, dtype=np.uint32), np.frombuffer(offsets, dtype=np.uint64)


def load_decoder(path):
    """The tokenizer of the vocabulary file, for its decode_batch."""
    return load_tokenizer(path)
