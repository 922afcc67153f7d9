"""The one error type the command reports: a line for the user, no traceback;
and the atomic file write whose failures it reports."""
import os


class ToolError(Exception):
    """A problem with the user's input, vocabulary or output, said in one line."""


def write_atomically(path, data):
    """Writes `data` (bytes) to `path` through a temporary name in the same
    directory, flushed to disk and renamed, so that no reader sees a partial
    file; a failure removes the temporary file and raises a ToolError."""
    path = os.fspath(path)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise ToolError(f"cannot write {path}: {e.strerror or e}") from None
