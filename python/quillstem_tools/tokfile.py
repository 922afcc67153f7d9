"""Token files: PREFIX.bin holds the ids, PREFIX.idx the document offsets.

PREFIX.bin: the ids of all documents one after another, little-endian
unsigned integers of 2 bytes (when every id of the vocabulary, and the --eos
id, is below 65536) or 4 bytes. No header.

PREFIX.idx, little-endian:

    bytes 0-7    magic b"QSTOKIDX"
    bytes 8-11   uint32 format version, 2
    bytes 12-15  uint32 id width in bytes, 2 or 4
    bytes 16-23  uint64 n, the number of documents
    bytes 24-31  uint64 the size of PREFIX.bin in bytes
    bytes 32-35  uint32 CRC-32 of PREFIX.bin
    bytes 36-39  uint32 CRC-32 of the offsets (bytes 40 to the end)
    bytes 40-    n + 1 uint64 offsets into the ids, the first 0, the last
                 the number of ids; document i is ids[offsets[i]:offsets[i+1]]

Version 1 (still read) has no bytes 24-39: its offsets start at byte 24.

Both files are written under temporary names beside their final ones
(PREFIX.bin.tmpPID), the checksums computed as the ids are appended, and
renamed once everything is on disk: the index first, then the ids. A reader
therefore sees the old pair, the new pair, or the new index with the old ids,
which the index's size and checksum expose.
"""
import contextlib
import os
import re
import signal
import struct
import sys
import time
import zlib

import numpy as np

from .errors import ToolError
from .outputs import OutputLock, pid_alive, refuse_overwriting_inputs

MAGIC = b"QSTOKIDX"
VERSION = 2
_HEADER = struct.Struct("<8sIIQ")   # magic, version, id width, documents
_CHECKS = struct.Struct("<QII")     # version 2: .bin size, CRC-32 of .bin, CRC-32 of the offsets
_TEMP = re.compile(r"\.(bin|idx)\.tmp(\d+)")
_CHUNK = 1 << 22
# Set only by tests: "before-renames:SECONDS" or "between-renames:SECONDS" stops
# finish() there, after saying so on standard error, so that a test can kill it.
TEST_PAUSE = "QUILLSTEM_TOOLS_TEST_PAUSE"


def id_width(largest_id):
    return 2 if largest_id < 1 << 16 else 4


def claim_prefix(prefix, inputs):
    """The prefix's lock, taken for a run that reads `inputs`: refused when an output would replace
    an input or another run holds the prefix; the temporary files of killed runs are removed.
    The caller releases it (`release()`) when the run ends."""
    prefix = str(prefix)
    refuse_overwriting_inputs([prefix + ".bin", prefix + ".idx", prefix + ".lock"], inputs)
    lock = OutputLock(prefix).__enter__()
    try:
        remove_stale_temporaries(prefix)
    except BaseException:
        lock.release()
        raise
    return lock


class TokenWriter:
    """Appends documents' ids to PREFIX.bin and their offsets to PREFIX.idx (temporary until finish).
    The caller holds the prefix's OutputLock."""

    def __init__(self, prefix, width):
        self.prefix = str(prefix)
        self.width = width
        self.dtype = np.dtype("<u2" if width == 2 else "<u4")
        self.final = {ext: self.prefix + ext for ext in (".bin", ".idx")}
        self.temp = {ext: f"{path}.tmp{os.getpid()}" for ext, path in self.final.items()}
        self.files = {}
        self.documents = 0
        self.tokens = 0
        self.crc = {".bin": 0, ".idx": 0}
        self.keep_temp = set()   # temporary files that hold the only copy of finished output
        try:
            for ext, path in self.temp.items():
                try:
                    self.files[ext] = open(path, "wb")
                except OSError as e:
                    raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None
            self._write(".idx", b"\0" * (_HEADER.size + _CHECKS.size), checksum=False)
            self._write(".idx", struct.pack("<Q", 0))
        except BaseException:
            self.abort()
            raise

    def _write(self, ext, data, checksum=True):
        try:
            self.files[ext].write(data)
        except OSError as e:
            raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None
        if checksum:
            self.crc[ext] = zlib.crc32(data, self.crc[ext])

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
            header = _HEADER.pack(MAGIC, VERSION, self.width, self.documents) + \
                _CHECKS.pack(self.tokens * self.width, self.crc[".bin"], self.crc[".idx"])
            for ext in (".bin", ".idx"):
                f = self.files[ext]
                try:
                    if ext == ".idx":
                        f.seek(0)  # flushes what is buffered: a full disk shows here
                        f.write(header)
                    f.flush()
                    os.fsync(f.fileno())
                    f.close()
                except OSError as e:
                    raise ToolError(f"cannot write {self.final[ext]}: {e.strerror or e}") from None
            for ext in (".idx", ".bin"):  # a directory in the way would stop the second rename
                if os.path.isdir(self.final[ext]):
                    raise ToolError(f"cannot write {self.final[ext]}: Is a directory")
            _pause_for_tests("before-renames")
            with _signals_deferred(self.prefix):
                try:
                    os.replace(self.temp[".idx"], self.final[".idx"])
                except OSError as e:
                    raise ToolError(f"cannot write {self.final['.idx']}: {e.strerror or e}") from None
                # From here the new index is in place: the ids must follow, or stay where
                # the next run (remove_stale_temporaries) finds them.
                self.keep_temp.add(".bin")
                _pause_for_tests("between-renames")
                try:
                    os.replace(self.temp[".bin"], self.final[".bin"])
                except OSError as e:
                    raise ToolError(f"cannot write {self.final['.bin']}: {e.strerror or e}; its new ids are in "
                                    f"{self.temp['.bin']}") from None
                self.keep_temp.discard(".bin")
                _sync_directory(self.prefix)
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
        for ext, path in self.temp.items():
            if ext in self.keep_temp:
                continue
            try:
                os.unlink(path)
            except OSError:
                pass


@contextlib.contextmanager
def _signals_deferred(prefix):
    """SIGINT and SIGTERM wait while the two renames happen (main thread only; other
    threads never touch the handlers), then end the run as Ctrl-C does."""
    caught = []
    signals = (signal.SIGINT, signal.SIGTERM)
    try:
        previous = [signal.signal(s, lambda signum, frame: caught.append(signum)) for s in signals]
    except ValueError:  # not the main thread: signals are not ours to handle
        yield
        return
    try:
        yield
    finally:
        for s, handler in zip(signals, previous):
            signal.signal(s, handler if handler is not None else signal.SIG_DFL)
    if caught:
        raise KeyboardInterrupt(f"interrupted; {prefix}.bin and {prefix}.idx had already been written in full")


def _pause_for_tests(where):
    setting = os.environ.get(TEST_PAUSE, "")
    name, _, seconds = setting.partition(":")
    if name == where:
        print(f"test pause: {where}", file=sys.stderr, flush=True)
        time.sleep(float(seconds or 30))


def _sync_directory(prefix):
    """The renames on disk too, where the file system allows a directory fsync."""
    try:
        fd = os.open(os.path.dirname(os.path.abspath(prefix)), os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def remove_stale_temporaries(prefix):
    """Removes the PREFIX.bin.tmpPID and PREFIX.idx.tmpPID files of runs that were killed (their
    PID is not alive; the caller holds the prefix's lock, so no live run of this tool writes them).
    A run killed between its two renames left its complete ids under such a name beside its new
    index: those are renamed into place instead. Returns the number of files removed."""
    prefix = str(prefix)
    directory = os.path.dirname(os.path.abspath(prefix))
    base = os.path.basename(prefix)
    removed = 0
    try:
        names = os.listdir(directory)
    except OSError:
        return 0
    for name in sorted(names):
        m = _TEMP.fullmatch(name[len(base):]) if name.startswith(base + ".") else None
        if not m or int(m.group(2)) == os.getpid() or pid_alive(int(m.group(2))):
            continue
        path = os.path.join(directory, name)
        if m.group(1) == "bin" and _completes_index(prefix, path):
            try:
                os.replace(path, prefix + ".bin")
                continue
            except OSError:
                pass
        try:
            os.unlink(path)
            removed += 1
        except OSError:
            pass
    return removed


def _completes_index(prefix, candidate):
    """Whether PREFIX.bin does not match PREFIX.idx and `candidate` does."""
    try:
        with open(prefix + ".idx", "rb") as f:
            header = f.read(_HEADER.size + _CHECKS.size)
        magic, version, _, _ = _HEADER.unpack_from(header)
        if magic != MAGIC or version != 2:
            return False
        size, crc, _ = _CHECKS.unpack_from(header, _HEADER.size)
        if os.path.getsize(candidate) != size or _crc_of_file(candidate) != crc:
            return False
        return not (os.path.exists(prefix + ".bin") and os.path.getsize(prefix + ".bin") == size
                    and _crc_of_file(prefix + ".bin") == crc)
    except (OSError, struct.error):
        return False


def _crc_of_file(path):
    crc = 0
    buf = bytearray(_CHUNK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            crc = zlib.crc32(view[:n], crc)
    return crc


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
        if version not in (1, 2):
            raise ValueError(f"{idx_path}: format version {version}, this reader knows 1 and 2")
        checks = None
        if version == 2:
            extra = f.read(_CHECKS.size)
            if len(extra) < _CHECKS.size:
                raise ValueError(f"{idx_path}: too short for a token index")
            checks = _CHECKS.unpack(extra)
        if width not in (2, 4):
            raise ValueError(f"{idx_path}: id width {width}, expected 2 or 4")
        data = f.read()
    if len(data) % 8:
        raise ValueError(f"{idx_path}: ends in a partial offset ({len(data) % 8} bytes left over)")
    offsets = np.frombuffer(data, dtype="<u8")
    if len(offsets) != n + 1:
        raise ValueError(f"{idx_path}: {len(offsets)} offsets, the header says {n} documents")
    if offsets[0] != 0 or np.any(offsets[1:] < offsets[:-1]):  # compared as uint64: no wrap-around
        raise ValueError(f"{idx_path}: the offsets do not rise from 0 ({n} documents)")
    expected = int(offsets[-1]) * width
    size = os.path.getsize(bin_path)
    if checks is not None:
        bin_size, bin_crc, offsets_crc = checks
        if zlib.crc32(data) != offsets_crc or bin_size != expected:
            raise ValueError(f"{idx_path}: damaged (its offsets do not match its checksum or size)")
        if size != bin_size:
            raise ValueError(f"{bin_path}: {size} bytes, the index says {bin_size}: "
                             f"the two files are not from the same run{_leftover_hint(prefix)}")
        if _crc_of_file(bin_path) != bin_crc:
            raise ValueError(f"{bin_path}: its checksum is not the one {idx_path} records: "
                             f"the two files are not from the same run{_leftover_hint(prefix)}")
    elif size != expected:
        raise ValueError(f"{bin_path}: {size} bytes, the index says {expected}")
    dtype = np.dtype("<u2" if width == 2 else "<u4")
    ids = np.memmap(bin_path, dtype=dtype, mode="r") if size else np.zeros(0, dtype=dtype)
    return ids, offsets.astype(np.uint64)


def _leftover_hint(prefix):
    """Where the ids of an index whose run was killed between its renames wait."""
    directory = os.path.dirname(os.path.abspath(prefix))
    base = os.path.basename(prefix) + ".bin.tmp"
    try:
        left = sorted(n for n in os.listdir(directory) if n.startswith(base) and n[len(base):].isdigit())
    except OSError:
        return ""
    return f" (a killed run left {os.path.join(os.path.dirname(prefix), left[0])}; the next encode of " \
           f"this prefix puts it in place)" if left else ""
