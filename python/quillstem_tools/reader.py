"""The corpus reader shared by `encode` and `train`: which files, and their documents.

Inputs are files, directories or "-" (standard input). A directory is walked
recursively in sorted path order and yields its .txt, .jsonl and .parquet
files and their .gz and .zst forms; it says which files it skipped. A file
named on the command line is read whatever its name: plain text unless it
ends in .jsonl or .parquet (optionally followed by .gz or .zst). A file is
read once, however many paths (symlinks, repeated arguments) lead to it.
--include/--exclude choose among the files a walk finds; --files-from adds
the paths listed in a file.
"""
import errno
import fnmatch
import gzip
import io
import json
import os
import re
import shutil
import stat
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from .errors import ToolError
from .pieces import Cutter, InvalidUtf8, Unfinished, decode_parts

KINDS = (".txt", ".jsonl", ".parquet")
COMPRESSIONS = (".gz", ".zst")
SPLITS = ("file", "line", "blank")
ERRORS = ("fail", "skip", "replace")
_CHUNK = 1 << 20
_SURROGATE = re.compile("[\ud800-\udfff]")


@dataclass
class Source:
    path: str            # as the user will recognise it; "-" for standard input
    kind: str            # "text", "jsonl" or "parquet"
    compression: str     # "", ".gz" or ".zst"
    size: int            # bytes on disk (0 for standard input)


@dataclass
class Inputs:
    sources: list
    skipped: list = field(default_factory=list)   # (path, reason)

    @property
    def total_bytes(self):
        return sum(s.size for s in self.sources)


def _classify(name):
    """(kind, compression) from a file name; kind None when the name is not one the walk takes."""
    compression = next((c for c in COMPRESSIONS if name.endswith(c)), "")
    base = name[:-len(compression)] if compression else name
    kind = {".txt": "text", ".jsonl": "jsonl", ".parquet": "parquet"}.get(os.path.splitext(base)[1])
    return kind, compression


def find_inputs(paths, skip_unreadable=False, include=(), exclude=(), files_from=None):
    """The files behind the given paths, in order, each once. A file or directory that cannot be
    read is an error, or with `skip_unreadable` one of the skipped, with the reason.

    `include` and `exclude` are glob patterns (fnmatch: `*` also matches "/") for the files found
    by walking a directory: each is matched against the file's path relative to that directory
    (with "/" between the parts) and against its name, a match on either counting. With `include`,
    only files that match one of them are read; a file that matches one of `exclude` is not.
    Files given by path (in `paths` or in `files_from`) are never filtered. `files_from` names a
    file (or "-", standard input) listing one path per line, read after `paths`; blank lines and
    lines starting with "#" are skipped."""
    found = Inputs([])
    seen = {}  # (device, inode) -> the path read for it
    include, exclude = list(include or ()), list(exclude or ())
    paths = [str(p) for p in paths]

    def unreadable(path, e):
        if not skip_unreadable:
            raise ToolError(f"cannot read {path}: {e.strerror or e}")
        found.skipped.append((path, e.strerror or str(e)))

    def add(path, kind, compression, st):
        key = (st.st_dev, st.st_ino)
        if key in seen:
            found.skipped.append((path, f"same file as {seen[key]}"))
            return
        if not os.access(path, os.R_OK):
            return unreadable(path, PermissionError(errno.EACCES, os.strerror(errno.EACCES)))
        seen[key] = path
        found.sources.append(Source(path, kind, compression, st.st_size))

    def take(arg, where=""):
        if arg == "-":
            found.sources.append(Source("-", "text", "", 0))
            return
        try:
            st = os.stat(arg)
        except OSError as e:
            raise ToolError(f"{where}cannot read {arg}: {e.strerror}") from None
        if stat.S_ISDIR(st.st_mode):
            for path, st in _walk(arg, found.skipped, unreadable):
                kind, compression = _classify(os.path.basename(path))
                if kind is None:
                    found.skipped.append((path, "not .txt, .jsonl or .parquet"))
                    continue
                why = _filtered(os.path.relpath(path, arg), include, exclude)
                if why:
                    found.skipped.append((path, why))
                    continue
                add(path, kind, compression, st)
        else:
            kind, compression = _classify(os.path.basename(arg))
            add(arg, kind or "text", compression, st)

    if files_from == "-" and "-" in paths:
        raise ToolError("--files-from - and the input - cannot both read standard input")
    for arg in paths:
        take(arg)
    if files_from is not None:
        for number, path in _listed(files_from):
            if path == "-":
                raise ToolError(f"{files_from}: line {number}: standard input (-) cannot be listed")
            take(path, f"{files_from}: line {number}: ")
    return found


def add_selection_arguments(ap):
    """--include, --exclude, --files-from and --verbose, shared by `encode` and `train`."""
    ap.add_argument("--include", action="append", default=[], metavar="GLOB",
                    help="in a directory, read only files matching GLOB (repeatable); matched against the "
                         "path relative to the directory given and against the file name, '*' also matching "
                         "'/'; files given by path are never filtered")
    ap.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                    help="in a directory, leave out files matching GLOB (repeatable; matched as --include, "
                         "and winning over it)")
    ap.add_argument("--files-from", metavar="FILE",
                    help="also read the paths listed in FILE, one per line (- for standard input; blank "
                         "lines and lines starting with # skipped; relative to the current directory)")
    ap.add_argument("--verbose", "-v", action="store_true",
                    help="list every file read and skipped (otherwise the first six of each)")


def check_selection(ap, args, inputs):
    """At least one input, given or listed."""
    if not inputs and args.files_from is None:
        ap.error("give at least one INPUT or --files-from FILE")


def _filtered(relative, include, exclude):
    """Why a file found at `relative` (to the directory walked) is left out, or None."""
    relative = relative.replace(os.sep, "/")
    names = (relative, relative.rsplit("/", 1)[-1])
    if include and not any(fnmatch.fnmatchcase(n, g) for g in include for n in names):
        return "matches no --include"
    for g in exclude:
        if any(fnmatch.fnmatchcase(n, g) for n in names):
            return f"--exclude {g}"
    return None


def _listed(files_from):
    """(line number, path) of each path in a --files-from list. Paths are taken as bytes the
    file system would accept (undecodable bytes kept, as os.fsdecode does); line ends dropped."""
    try:
        if files_from == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(files_from, "rb") as f:
                data = f.read()
    except OSError as e:
        raise ToolError(f"cannot read --files-from {files_from}: {e.strerror or e}") from None
    for number, line in enumerate(data.split(b"\n"), 1):
        line = line.removesuffix(b"\r")
        if not line.strip() or line.lstrip().startswith(b"#"):
            continue
        if b"\0" in line:
            raise ToolError(f"{files_from}: line {number}: a path cannot hold a NUL byte")
        yield number, os.fsdecode(line)


def _walk(top, skipped, unreadable):
    """(path, stat) of every file under `top`, sorted by path; directory symlink loops entered once;
    what cannot be read goes to `unreadable(path, error)`."""
    files, visited = [], set()
    for root, dirs, names in os.walk(top, followlinks=True, onerror=lambda e: unreadable(e.filename, e)):
        try:
            st = os.stat(root)
        except OSError as e:
            dirs[:] = []
            unreadable(root, e)
            continue
        if (st.st_dev, st.st_ino) in visited:
            dirs[:] = []
            skipped.append((root, "directory already walked"))
            continue
        visited.add((st.st_dev, st.st_ino))
        for name in names:
            path = os.path.join(root, name)
            try:
                st = os.stat(path)
            except FileNotFoundError:  # a dangling symlink
                skipped.append((path, "not a regular file"))
                continue
            except OSError as e:
                unreadable(path, e)
                continue
            if stat.S_ISREG(st.st_mode):
                files.append((path, st))
            else:
                skipped.append((path, "not a regular file"))
    return sorted(files, key=lambda f: Path(f[0]).parts)


def describe(inputs, limit=6, verbose=False):
    """One line saying which files are read (and, if any, one saying which were skipped), the first
    `limit` of each named; `verbose` names them all, one per line."""
    names = [s.path for s in inputs.sources]
    size = f", {inputs.total_bytes / 1e6:.1f} MB" if inputs.total_bytes else ""
    head = f"reading {len(names)} file{'s' if len(names) != 1 else ''}{size}"
    skipped = [f"{p} ({why})" for p, why in inputs.skipped]
    if verbose:
        lines = [head + ":"] + [f"  {n}" for n in names]
        if skipped:
            lines += [f"skipped {len(skipped)}:"] + [f"  {n}" for n in skipped]
        return "\n".join(lines)
    shown = ", ".join(names[:limit]) + (f" and {len(names) - limit} more" if len(names) > limit else "")
    lines = [f"{head}: {shown}"]
    if skipped:
        more = f" and {len(skipped) - limit} more (--verbose lists them all)" if len(skipped) > limit else ""
        lines.append(f"skipped {len(skipped)}: {', '.join(skipped[:limit])}{more}")
    return "\n".join(lines)


class Reader:
    """The documents of the sources, in order, as str.

    `bytes_read` counts the bytes taken from disk so far (compressed bytes for
    compressed files) for progress; `text_bytes` the UTF-8 bytes of the
    documents handed out; `skipped_invalid` the documents dropped by errors="skip"
    for invalid text, `skipped_malformed` the records dropped by it for not holding
    a string (bad JSON, no such field, another type, a null), `skipped_documents` both.
    """

    # When set, a file read as one document (split "file") longer than this many bytes
    # comes in pieces of about this many characters, all but the last Unfinished.
    piece_bytes = None

    def __init__(self, inputs, split="file", field="text", errors="fail"):
        if split not in SPLITS:
            raise ToolError(f"unknown --split {split!r} (choose from {', '.join(SPLITS)})")
        if errors not in ERRORS:
            raise ToolError(f"unknown --errors {errors!r} (choose from {', '.join(ERRORS)})")
        self.inputs, self.split, self.field, self.errors = inputs, split, field, errors
        self.bytes_read = 0
        self.text_bytes = 0
        self.documents_read = 0
        self.skipped_invalid = 0
        self.skipped_malformed = 0
        self._done_bytes = 0   # bytes of the sources already finished
        self._raw = None       # the open on-disk file of the current source

    def __iter__(self):
        for source in self.inputs.sources:
            yield from self._documents(source)
            self._done_bytes += source.size
            self.bytes_read = self._done_bytes
        if self.documents_read == 0:
            n = len(self.inputs.sources)
            what = f"{n} file{'s' if n != 1 else ''}" if n else "no files"
            why = "" if n else (" (" + describe(self.inputs).split("\n")[-1] + ")" if self.inputs.skipped else "")
            raise ToolError(f"found no text to read in {what}{why}")

    @property
    def skipped_documents(self):
        return self.skipped_invalid + self.skipped_malformed

    def progress(self):
        if self._raw is not None and not self._raw.closed:
            try:
                self.bytes_read = self._done_bytes + self._raw.tell()
            except (OSError, ValueError):
                pass
        return self.bytes_read

    # ---- one source ---------------------------------------------------------------------

    def _open(self, source):
        """A binary stream of the decompressed content."""
        if source.path == "-":
            self._raw = None
            return sys.stdin.buffer
        try:
            raw = open(source.path, "rb")
        except OSError as e:
            raise ToolError(f"cannot read {source.path}: {e.strerror}") from None
        self._raw = raw
        if source.compression == ".gz":
            return gzip.GzipFile(fileobj=raw, mode="rb")
        if source.compression == ".zst":
            _need("zstandard", "zstd", source.path)
            return io.BufferedReader(_ZstdStream(raw), _CHUNK)
        return raw

    def _documents(self, source):
        stream = self._open(source)
        try:
            if source.kind == "parquet":
                yield from self._parquet(source, stream)
            elif source.kind == "jsonl":
                yield from self._jsonl(source, stream)
            else:
                yield from self._text(source, stream)
        except ToolError:
            raise
        except EOFError:
            raise ToolError(f"{source.path}: compressed data ends early (truncated file?)") from None
        except OSError as e:
            raise ToolError(f"cannot read {source.path}: {e.strerror or e}") from None
        except Exception as e:  # zstandard.ZstdError and the like: damaged input
            raise ToolError(f"cannot read {source.path}: {e}") from None
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()
                if self._raw is not None:
                    self._raw.close()

    def _utf8(self, source, data, offset, where=""):
        """`data` (which starts at `offset` of the file) read as UTF-8 as --errors says,
        or None when the document is to be skipped."""
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            if self.errors == "fail":
                raise ToolError(f"{source.path}: invalid UTF-8 at byte {offset + e.start}{where} "
                                f"(use --errors skip or --errors replace to go on)") from None
            if self.errors == "skip":
                self.skipped_invalid += 1
                return None
            return data.decode("utf-8", "replace")

    def _decode(self, source, data, offset):
        """The text of one document's bytes (which start at `offset` of the file), or None to skip it."""
        text = self._utf8(source, data, offset)
        if text is not None:
            self.documents_read += 1
            self.text_bytes += len(data)
        return text

    def _text(self, source, stream):
        if self.split == "file":
            data = stream.read(self.piece_bytes) if self.piece_bytes else stream.read()
            if self.piece_bytes and len(data) == self.piece_bytes:
                yield from self._file_in_pieces(source, stream, data)
                return
            if data:
                text = self._decode(source, data, 0)
                if text is not None:
                    yield text
            return
        offset = 0
        if self.split == "line":
            for line in stream:
                start, offset = offset, offset + len(line)
                line = line.rstrip(b"\n").removesuffix(b"\r")
                if line:
                    text = self._decode(source, line, start)
                    if text is not None:
                        yield text
            return
        # blank: documents are separated by empty lines; line ends become "\n"
        lines, start = [], 0
        for line in stream:
            here, offset = offset, offset + len(line)
            line = line.rstrip(b"\n").removesuffix(b"\r")
            if line:
                if not lines:
                    start = here
                lines.append(line)
            elif lines:
                text = self._decode(source, b"\n".join(lines), start)
                lines = []
                if text is not None:
                    yield text
        if lines:
            text = self._decode(source, b"\n".join(lines), start)
            if text is not None:
                yield text

    def _file_in_pieces(self, source, stream, first):
        """A file longer than piece_bytes as one document in pieces (pieces.py): all but
        the last Unfinished. With --errors skip the file is read whole, since a document
        found invalid at its end must give no ids at all."""
        if self.errors == "skip":
            text = self._decode(source, first + stream.read(), 0)
            if text is not None:
                yield text
            return
        self.documents_read += 1
        cutter = Cutter(self.piece_bytes)
        try:
            for part in decode_parts(self._chunks(first, stream), "strict" if self.errors == "fail" else "replace"):
                for piece in cutter.feed(part):
                    yield Unfinished(piece)
        except InvalidUtf8 as e:
            self._utf8(source, b"\xff", e.at)  # raises the reader's own message
        yield cutter.finish()

    def _chunks(self, first, stream):
        chunk = first
        while chunk:
            self.text_bytes += len(chunk)
            yield chunk
            chunk = stream.read(self.piece_bytes)

    def _jsonl(self, source, stream):
        offset = 0
        for number, line in enumerate(stream, 1):
            start, offset = offset, offset + len(line)
            if not line.strip():
                continue
            line_text = self._utf8(source, line, start, f" (line {number})")
            if line_text is None:
                continue
            try:
                record = json.loads(line_text)
            except ValueError as e:
                self._malformed(f"{source.path}: line {number} is not JSON ({e})")
                continue
            except RecursionError:
                self._malformed(f"{source.path}: line {number} is nested too deeply")
                continue
            if not isinstance(record, dict) or self.field not in record:
                self._malformed(f"{source.path}: line {number} has no field {self.field!r}")
                continue
            text = record[self.field]
            if not isinstance(text, str):
                self._malformed(f"{source.path}: line {number}: field {self.field!r} is "
                                f"{type(text).__name__ if text is not None else 'null'}, not a string")
                continue
            try:
                size = len(text.encode("utf-8"))
            except UnicodeEncodeError as e:  # a lone surrogate escape such as "\ud800": not text
                text = self._surrogates(source, text, e, number)
                if text is None:
                    continue
                size = len(text.encode("utf-8"))
            self.documents_read += 1
            self.text_bytes += size
            yield text

    def _malformed(self, message):
        """A record that holds no text: an error, or with errors="skip" counted and dropped."""
        if self.errors != "skip":
            raise ToolError(f"{message} (use --errors skip to leave such records out)")
        self.skipped_malformed += 1

    def _surrogates(self, source, text, e, number):
        """A JSON Lines text with a lone surrogate, as --errors says (None: skip it)."""
        if self.errors == "fail":
            raise ToolError(f"{source.path}: line {number}: field {self.field!r} holds a lone surrogate "
                            f"U+{ord(text[e.start]):04X} at character {e.start}, which is not text "
                            f"(use --errors skip or --errors replace to go on)")
        if self.errors == "skip":
            self.skipped_invalid += 1
            return None
        return _SURROGATE.sub("\ufffd", text)

    def _parquet(self, source, stream):
        _need("pyarrow", "parquet", source.path)
        import pyarrow as pa
        import pyarrow.parquet as pq
        if source.compression:  # parquet needs to seek: unpack to a temporary file first
            spool = tempfile.TemporaryFile()
            shutil.copyfileobj(stream, spool, _CHUNK)
            spool.seek(0)
            stream = spool
        try:
            pf = pq.ParquetFile(stream)
        except (pa.ArrowException, OSError) as e:
            raise ToolError(f"{source.path}: not a Parquet file ({e})") from None
        names = pf.schema_arrow.names
        if self.field not in names:
            raise ToolError(f"{source.path}: no column {self.field!r} (columns: {', '.join(names) or 'none'})")
        column_type = pf.schema_arrow.field(self.field).type
        if not (pa.types.is_string(column_type) or pa.types.is_large_string(column_type)):
            raise ToolError(f"{source.path}: column {self.field!r} holds {column_type}, not strings")
        row = 0
        for batch in pf.iter_batches(batch_size=4096, columns=[self.field]):
            column = batch.column(0)
            try:
                column.validate(full=True)  # Parquet does not promise UTF-8: check the batch at C speed
                values, raw = column.to_pylist(), False
            except pa.ArrowInvalid:  # then row by row, as --errors says
                values, raw = column.cast(pa.large_binary()).to_pylist(), True
            for text in values:
                row += 1
                if text is None:
                    self._malformed(f"{source.path}: row {row}: column {self.field!r} is null, not a string")
                    continue
                if raw:
                    text = self._utf8(source, text, 0, f" of column {self.field!r} in row {row}")
                    if text is None:
                        continue
                self.documents_read += 1
                self.text_bytes += len(text.encode("utf-8", "surrogatepass"))
                yield text


def _need(module, extra, path):
    """An optional dependency, or a ToolError that says how to install it."""
    try:
        __import__(module)
    except ImportError:
        raise ToolError(f"reading {path} needs {module}: pip install {module}  (the [{extra}] extra)") from None


class _ZstdStream(io.RawIOBase):
    """Zstandard frames, one after another, decompressed; a frame cut short
    raises EOFError (zstandard's own stream reader just stops)."""

    def __init__(self, raw):
        import zstandard
        self._new = zstandard.ZstdDecompressor().decompressobj
        self._raw, self._d, self._in_frame = raw, self._new(), False
        self._pending, self._pos = b"", 0

    def readable(self):
        return True

    def readinto(self, b):
        while self._pos >= len(self._pending):
            chunk = self._raw.read(_CHUNK)
            if not chunk:
                if self._in_frame:
                    raise EOFError
                return 0
            out = []
            while chunk:
                self._in_frame = True
                out.append(self._d.decompress(chunk))
                chunk = b""
                if self._d.eof:
                    chunk, self._d, self._in_frame = self._d.unused_data, self._new(), False
            self._pending, self._pos = b"".join(out), 0
        n = min(len(b), len(self._pending) - self._pos)
        b[:n] = memoryview(self._pending)[self._pos:self._pos + n]
        self._pos += n
        return n
