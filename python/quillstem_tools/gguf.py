"""`quillstem-tools export-gguf`: the vocabulary's GGUF tokenizer metadata through the flat interface."""
import ctypes
import os

import quillstem_core

from .errors import ToolError, write_atomically
from .outputs import refuse_overwriting_inputs

_REASONS = {
    -2: "the path is not valid UTF-8",
    -3: "the file cannot be read or is not valid UTF-8",
    -4: "the file is not an acceptable vocabulary",
}


def _library():
    # The extension module exports the flat functions too: no second library to find.
    lib = ctypes.CDLL(quillstem_core.__file__)
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.quillstem_export_gguf_vocab.argtypes = [ctypes.c_char_p, ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]
    lib.quillstem_export_gguf_vocab.restype = ctypes.c_int32
    lib.quillstem_free_buffer.argtypes = [u8p, ctypes.c_size_t]
    lib.quillstem_free_buffer.restype = None
    return lib, u8p


def gguf_bytes(vocab):
    """The GGUF stream for the vocabulary file, or a ToolError that says why not."""
    lib, u8p = _library()
    buf, length = u8p(), ctypes.c_size_t()
    try:
        path = os.fsencode(vocab)
    except (TypeError, ValueError) as e:
        raise ToolError(f"bad vocabulary path {vocab!r}: {e}") from None
    rc = lib.quillstem_export_gguf_vocab(path, ctypes.byref(buf), ctypes.byref(length))
    if rc != 0:
        raise ToolError(f"cannot export {vocab}: {_REASONS.get(rc, f'error {rc}')}")
    try:
        return ctypes.string_at(buf, length.value)
    finally:
        lib.quillstem_free_buffer(buf, length)


def export_gguf(vocab, out):
    """Writes the GGUF stream of `vocab` to `out` (a temporary file, then a rename)."""
    if not os.path.isfile(vocab):
        raise ToolError(f"cannot read {vocab}: No such file")
    refuse_overwriting_inputs([out], [vocab])
    data = gguf_bytes(vocab)
    write_atomically(out, data)
    return len(data)
