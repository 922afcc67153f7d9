"""Stand-ins for FastTokenizer methods that older builds of quillstem_core lack.

Each one is used only when the extension does not have the method itself
(``encode_ids_buffer``, ``from_file``, ``decode_batch``); once every build has
them this file can go. They are slower than the native methods but give the
same results.
"""
import json
import re
from itertools import chain

import numpy as np

import quillstem_core as qc

_BYTE_TOKEN = re.compile(r"<0x([0-9A-Fa-f]{2})>")


def load_entries(path):
    """The vocabulary file's [token, log_p, id] entries as tuples."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, list):
        raise ValueError("expected a JSON array of [token, log_p, id] entries")
    entries = []
    for i, e in enumerate(data):
        if not (isinstance(e, list) and len(e) == 3 and isinstance(e[0], str)
                and isinstance(e[1], (int, float)) and not isinstance(e[1], bool)
                and isinstance(e[2], int) and not isinstance(e[2], bool)):
            raise ValueError(f"entry {i} is not [token, log_p, id]")
        entries.append((e[0], float(e[1]), e[2]))
    return entries


def from_file(path, space_char="\u2581", byte_fallback=True):
    tok = qc.FastTokenizer(load_entries(path), space_char=space_char, byte_fallback=byte_fallback)
    return tok


def encode_ids_buffer(tok, texts):
    lists = tok.encode_ids_batch(texts)
    offsets = np.zeros(len(lists) + 1, dtype=np.uint64)
    np.cumsum([len(x) for x in lists], out=offsets[1:])
    ids = np.fromiter(chain.from_iterable(lists), dtype=np.uint32, count=int(offsets[-1]))
    return ids, offsets


class Decoder:
    """Ids back to text from the vocabulary file: byte tokens assembled into
    UTF-8, the space character back to a space, the escapes undone."""

    def __init__(self, path, space_char="\u2581"):
        self.space_char = space_char
        self.token = {}
        for token, _, token_id in load_entries(path):
            m = _BYTE_TOKEN.fullmatch(token)
            self.token[token_id] = int(m.group(1), 16) if m else token

    def decode(self, ids):
        out, run = [], bytearray()
        for i in ids:
            try:
                t = self.token[i]
            except KeyError:
                raise ValueError(f"id {i} is not in the vocabulary") from None
            if isinstance(t, int):
                run.append(t)
                continue
            if run:
                out.append(run.decode("utf-8", "replace"))
                run.clear()
            out.append(t)
        if run:
            out.append(run.decode("utf-8", "replace"))
        text = "".join(out).replace(self.space_char, " ")
        return text.replace("\ue000\ue001", self.space_char).replace("\ue000\ue000", "\ue000")

    def decode_batch(self, batch):
        return [self.decode(ids) for ids in batch]
