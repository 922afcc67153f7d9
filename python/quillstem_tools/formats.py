"""One shard of a sharded run in each output format, written and read.

quillstem: SHARD.bin and SHARD.idx as tokfile.py writes them (its own checks).
megatron:  SHARD.bin (the ids in the smallest dtype that holds them) and an
           MMIDIDX SHARD.idx: magic b"MMIDIDX\\x00\\x00", <Q version 1, <B dtype
           code, <Q sequence count, <Q document count + 1, then int32 sequence
           lengths, int64 byte pointers, int64 document indices 0..n; one
           sequence per document.
parquet:   SHARD.parquet with an `input_ids` list<uint32> column (and `source`,
           the input file, when asked), one row per document.

Every writer writes under temporary names (NAME.tmpPID) and renames once all
is on disk, and streams: its memory is one batch of ids (parquet: plus the ids
of a document still going on, since a row cannot be split).
"""
import os
import struct

import numpy as np

from .errors import ToolError
from .tokfile import TokenWriter, id_width, load_tokens

FORMATS = ("quillstem", "megatron", "parquet")
MEGATRON_MAGIC = b"MMIDIDX\x00\x00"
MEGATRON_DTYPES = {1: np.uint8, 2: np.int8, 3: np.int16, 4: np.int32, 5: np.int64, 6: np.float64,
                   7: np.float32, 8: np.uint16}
_CHUNK = 1 << 20


def extensions(fmt):
    return (".parquet",) if fmt == "parquet" else (".bin", ".idx")


def megatron_code(largest):
    """The dtype code of the smallest dtype that holds every id up to `largest`."""
    return 1 if largest < 1 << 8 else 8 if largest < 1 << 16 else 4 if largest < 1 << 31 else 5


def open_writer(fmt, shard, largest, with_source=False):
    if fmt == "quillstem":
        return QuillstemWriter(shard, id_width(largest))
    if fmt == "megatron":
        return MegatronWriter(shard, largest)
    return ParquetShardWriter(shard, with_source)


class QuillstemWriter(TokenWriter):
    def __init__(self, shard, width):
        super().__init__(shard, width)
        self.names = [shard + ".bin", shard + ".idx"]

    def write(self, ids, offsets, sources=None):
        super().write(ids, offsets)


class _Temp:
    """Temporary files beside their final names, renamed together by finish()."""

    def __init__(self, shard, exts):
        self.names = [shard + ext for ext in exts]
        self.temp = {name: f"{name}.tmp{os.getpid()}" for name in self.names}
        self.documents = 0
        self.tokens = 0

    def _fail(self, name, e):
        raise ToolError(f"cannot write {name}: {e.strerror or e}") from None

    def _rename_all(self):
        for name in self.names:  # the index last: a reader never finds it before its data
            try:
                os.replace(self.temp[name], name)
            except OSError as e:
                self._fail(name, e)

    def _remove_temps(self):
        for path in self.temp.values():
            try:
                os.unlink(path)
            except OSError:
                pass


class MegatronWriter(_Temp):
    def __init__(self, shard, largest):
        super().__init__(shard, (".bin", ".idx"))
        self.code = megatron_code(largest)
        self.dtype = np.dtype(MEGATRON_DTYPES[self.code]).newbyteorder("<")
        self.lengths_path = f"{shard}.lengths.tmp{os.getpid()}"
        self.pending = 0  # ids of the document still going on
        self.files = {}
        try:
            self.files["bin"] = open(self.temp[self.names[0]], "wb")
            self.files["lengths"] = open(self.lengths_path, "w+b")
        except OSError as e:
            self.abort()
            self._fail(self.names[0], e)

    def write(self, ids, offsets, sources=None):
        n = len(offsets) - 1
        if n <= 0:
            return
        lengths = np.diff(np.asarray(offsets, dtype=np.int64))
        lengths[0] += self.pending
        if lengths.max() >= 1 << 31:
            raise ToolError(f"a document of {int(lengths.max()):,} tokens is longer than the megatron "
                            f"format's int32 sequence length allows")
        self.pending = 0
        try:
            self.files["bin"].write(np.asarray(ids).astype(self.dtype).tobytes())
            self.files["lengths"].write(lengths.astype("<i4").tobytes())
        except OSError as e:
            self._fail(self.names[0], e)
        self.documents += n
        self.tokens += int(offsets[-1])

    def write_unfinished(self, ids):
        if len(ids):
            try:
                self.files["bin"].write(np.asarray(ids).astype(self.dtype).tobytes())
            except OSError as e:
                self._fail(self.names[0], e)
            self.pending += len(ids)
            self.tokens += len(ids)

    def finish(self):
        try:
            bin_name, idx_name = self.names
            n = self.documents
            try:
                with open(self.temp[idx_name], "wb") as idx:
                    idx.write(MEGATRON_MAGIC + struct.pack("<Q", 1) + struct.pack("<B", self.code)
                              + struct.pack("<Q", n) + struct.pack("<Q", n + 1))
                    lengths = self.files["lengths"]
                    lengths.flush()
                    lengths.seek(0)
                    while chunk := lengths.read(4 * _CHUNK):
                        idx.write(chunk)
                    lengths.seek(0)
                    start = 0  # the byte pointers: running sums of the lengths, a chunk at a time
                    while chunk := lengths.read(4 * _CHUNK):
                        sizes = np.frombuffer(chunk, dtype="<i4").astype(np.int64) * self.dtype.itemsize
                        idx.write((start + np.concatenate(([0], np.cumsum(sizes)[:-1]))).astype("<i8").tobytes())
                        start += int(sizes.sum())
                    for first in range(0, n + 1, _CHUNK):
                        idx.write(np.arange(first, min(n + 1, first + _CHUNK), dtype="<i8").tobytes())
                    idx.flush()
                    os.fsync(idx.fileno())
                f = self.files["bin"]
                f.flush()
                os.fsync(f.fileno())
                f.close()
            except OSError as e:
                self._fail(idx_name, e)
            self._rename_all()
        except BaseException:
            self.abort()
            raise
        self.files["lengths"].close()
        _unlink(self.lengths_path)

    def abort(self):
        for f in self.files.values():
            try:
                f.close()
            except OSError:
                pass
        self._remove_temps()
        _unlink(self.lengths_path)


class ParquetShardWriter(_Temp):
    def __init__(self, shard, with_source):
        import pyarrow as pa
        import pyarrow.parquet as pq
        super().__init__(shard, (".parquet",))
        self.pa = pa
        fields = [pa.field("input_ids", pa.list_(pa.uint32()))]
        if with_source:
            fields.append(pa.field("source", pa.string()))
        self.schema = pa.schema(fields)
        self.with_source = with_source
        self.pending = []
        try:
            self.writer = pq.ParquetWriter(self.temp[self.names[0]], self.schema)
        except OSError as e:
            self._remove_temps()
            self._fail(self.names[0], e)

    def write(self, ids, offsets, sources=None):
        pa = self.pa
        n = len(offsets) - 1
        if n <= 0:
            return
        ids = np.asarray(ids, dtype=np.uint32)
        offsets = np.asarray(offsets, dtype=np.int64)
        n_ids = int(offsets[-1])
        if self.pending:  # the start of the first document came in earlier batches
            ids = np.concatenate(self.pending + [ids])
            offsets = offsets + len(ids) - int(offsets[-1])
            offsets[0] = 0
            self.pending = []
        column = pa.LargeListArray.from_arrays(pa.array(offsets, pa.int64()), pa.array(ids, pa.uint32()))
        columns = [column.cast(pa.list_(pa.uint32()))]
        if self.with_source:
            columns.append(pa.array(list(sources), pa.string()))
        try:
            self.writer.write_table(pa.Table.from_arrays(columns, schema=self.schema))
        except OSError as e:
            self._fail(self.names[0], e)
        self.documents += n
        self.tokens += n_ids

    def write_unfinished(self, ids):
        if len(ids):
            self.pending.append(np.array(ids, dtype=np.uint32))
            self.tokens += len(ids)

    def finish(self):
        try:
            try:
                self.writer.close()
                fd = os.open(self.temp[self.names[0]], os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
            except OSError as e:
                self._fail(self.names[0], e)
            self._rename_all()
        except BaseException:
            self.abort()
            raise

    def abort(self):
        try:
            self.writer.close()
        except Exception:
            pass
        self._remove_temps()


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# ---- reading -----------------------------------------------------------------------------

def open_shard(fmt, shard):
    """(ids, offsets) of one shard: ids memory-mapped (parquet: read into memory), offsets n + 1 entries."""
    if fmt == "quillstem":
        return load_tokens(shard)
    if fmt == "megatron":
        return read_megatron(shard)
    if fmt == "parquet":
        import pyarrow.parquet as pq
        column = pq.read_table(shard + ".parquet", columns=["input_ids"]).column("input_ids").combine_chunks()
        return (column.values.to_numpy(zero_copy_only=False),
                np.asarray(column.offsets.to_numpy(zero_copy_only=False), dtype=np.uint64) - np.uint64(column.offset))
    raise ValueError(f"unknown format {fmt!r}")


def read_megatron(shard):
    idx_path, bin_path = shard + ".idx", shard + ".bin"
    with open(idx_path, "rb") as f:
        head = f.read(34)
    if len(head) < 34 or head[:9] != MEGATRON_MAGIC:
        raise ValueError(f"{idx_path}: not an MMIDIDX index")
    version, = struct.unpack_from("<Q", head, 9)
    code = head[17]
    count, docs = struct.unpack_from("<QQ", head, 18)
    if version != 1 or code not in MEGATRON_DTYPES:
        raise ValueError(f"{idx_path}: version {version}, dtype code {code}: not readable here")
    if os.path.getsize(idx_path) != 34 + 4 * count + 8 * count + 8 * docs:
        raise ValueError(f"{idx_path}: its size does not match its {count} sequences")
    lengths = np.memmap(idx_path, dtype="<i4", mode="r", offset=34, shape=(count,)) if count else np.zeros(0, "<i4")
    dtype = np.dtype(MEGATRON_DTYPES[code]).newbyteorder("<")
    offsets = np.zeros(count + 1, dtype=np.uint64)
    np.cumsum(lengths, out=offsets[1:])
    size = os.path.getsize(bin_path)
    if size != int(offsets[-1]) * dtype.itemsize:
        raise ValueError(f"{bin_path}: {size} bytes, {idx_path} says {int(offsets[-1]) * dtype.itemsize}")
    ids = np.memmap(bin_path, dtype=dtype, mode="r") if size else np.zeros(0, dtype=dtype)
    return ids, offsets
