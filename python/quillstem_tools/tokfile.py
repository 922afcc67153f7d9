"""Token files: PREFIX.bin holds the ids, PREFIX.idx the document offsets.

PREFIX.bin: the ids of all documents one after another, little-endian
unsigned integers of 2 bytes (when every id of the vocabulary, and the --eos
id, is below 65536) or 4 bytes. No header.

PREFIX.idx, little-endian:

    bytes 0-7    magic b"QSTOKIDX"
    bytes 8-11   uint32 format version, 1
    bytes 12-15  uint32 id width in bytes, 2 or 4
    bytes 16-23  uint64 n, the number of documents
    bytes 24-    n + 1 uint64 offsets into the ids, the first 0, the last
                 the number of ids; document i is ids[offsets[i]:offsets[i+1]]

Both files are written under temporary names beside their final ones and
renamed only once everything is written, the index last: a PREFIX.idx is
there only when the run finished.
"""
import os
import struct

import numpy as np

from .errors import ToolError

MAGIC = b"QSTOKIDX"
VERSION = 1
_HEADER = struct.Struct("<8sIIQ")


def id_width(largest_id):
    return 2 if largest_id < 1 << 16 else 4


class TokenWriter:
    """Appends documents' ids to PREFIX.bin and their offsets to PREFIX.idx (temporary until finish)."""

    def __init__(self, prefix, width):
        self.prefix = str(prefix)
        self.width = width
        self.dtype = np.dtype("<u2" if width == 2 else "<u4")
        self.final = {ext: self.prefix + ext for ext in (".bin", ".idx")}
        self.temp = {ext: f"{path}.tmp{os.getpid()}" for ext, path in self.final.items()}
        self.files = {}
        self.documents = 0
        self.tokens = 0
        try:
            for ext, path in self.temp.items():
                try:
                    self.files[ext] = open(path, "wb")
                except OSError as e:
                    raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None
            self._write(".idx", _HEADER.pack(MAGIC, VERSION, width, 0) + struct.pack("<Q", 0))
        except BaseException:
            self.abort()
            raise

    def _write(self, ext, data):
        try:
            self.files[ext].write(data)
        except OSError as e:
            raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None

    def write(self, ids, offsets):
        """Documents whose ids are ids[offsets[i]:offsets[i+1]] (offsets from 0, uint64)."""
        n = len(offsets) - 1
        if n <= 0:
            return
        self._write(".bin", np.ascontiguousarray(ids, dtype=self.dtype).tobytes())
        self._write(".idx", (np.asarray(offsets[1:], dtype=np.uint64) + np.uint64(self.tokens)).astype("<u8").tobytes())
        self.documents += n
        self.tokens += int(offsets[-1])

    def write_unfinished(self, ids):
        """The first ids of a document whose end (and offset) a later write gives."""
        if len(ids):
            self._write(".bin", np.ascontiguousarray(ids, dtype=self.dtype).tobytes())
            self.tokens += len(ids)

    def finish(self):
        try:
            idx = self.files[".idx"]
            idx.seek(0)
            self._write(".idx", _HEADER.pack(MAGIC, VERSION, self.width, self.documents))
            for ext in (".bin", ".idx"):
                try:
                    self.files[ext].flush()
                    os.fsync(self.files[ext].fileno())
                    self.files[ext].close()
                except OSError as e:
                    raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None
            # An old index must not pair with the new ids while the two renames happen.
            try:
                if os.path.lexists(self.final[".idx"]):
                    os.unlink(self.final[".idx"])
                os.replace(self.temp[".bin"], self.final[".bin"])
                os.replace(self.temp[".idx"], self.final[".idx"])
            except OSError as e:
                raise ToolError(f"cannot write {self.prefix}: {e.strerror or e}") from None
        except BaseException:
            self.abort()
            raise

    def abort(self):
        """Closes and removes the temporary files; the final names are left alone."""
        for f in self.files.values():
            try:
                f.close()
            except OSError:
                pass
        for path in self.temp.values():
            try:
                os.unlink(path)
            except OSError:
                pass


def load_tokens(prefix):
    """The token files PREFIX.bin and PREFIX.idx (as `quillstem-tools encode --output PREFIX`
    writes them, with or without --ray) as ``(ids, offsets)``: ids a read-only
    memory-mapped numpy array (uint16 or uint32), offsets a uint64 array of
    n + 1 entries; document i is ``ids[offsets[i]:offsets[i + 1]]``."""
    prefix = str(prefix)
    idx_path, bin_path = prefix + ".idx", prefix + ".bin"
    with open(idx_path, "rb") as f:
        header = f.read(_HEADER.size)
        if len(header) < _HEADER.size:
            raise ValueError(f"{idx_path}: too short for a token index")
        magic, version, width, n = _HEADER.unpack(header)
        if magic != MAGIC:
            raise ValueError(f"{idx_path}: not a token index (bad magic)")
        if version != VERSION:
            raise ValueError(f"{idx_path}: format version {version}, this reader knows {VERSION}")
        if width not in (2, 4):
            raise ValueError(f"{idx_path}: id width {width}, expected 2 or 4")
        offsets = np.fromfile(f, dtype="<u8")
    if len(offsets) != n + 1 or offsets[0] != 0 or np.any(np.diff(offsets.astype(np.int64)) < 0):
        raise ValueError(f"{idx_path}: the offsets do not describe {n} documents")
    dtype = np.dtype("<u2" if width == 2 else "<u4")
    size = os.path.getsize(bin_path)
    if size != int(offsets[-1]) * width:
        raise ValueError(f"{bin_path}: {size} bytes, the index says {int(offsets[-1]) * width}")
    ids = np.memmap(bin_path, dtype=dtype, mode="r") if size else np.zeros(0, dtype=dtype)
    return ids, offsets.astype(np.uint64)
