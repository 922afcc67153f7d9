"""Guards around a run's outputs: one run per output prefix, and no output
written over one of the run's inputs."""
import errno
import fcntl
import os

from .errors import ToolError


class OutputLock:
    """An advisory lock (flock) on PREFIX.lock, held for the whole run, so that
    two runs never write one prefix: the second refuses at once, naming the
    prefix and the first run's PID (which the file holds). The file is removed,
    still locked, when the run ends; a killed run leaves it unlocked, and the
    next run takes it over."""

    def __init__(self, prefix):
        self.prefix = str(prefix)
        self.path = self.prefix + ".lock"
        self.fd = None

    def __enter__(self):
        for _ in range(100):  # each retry follows a holder that removed the file between our open and lock
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            except OSError as e:
                raise ToolError(f"cannot write {self.path}: {e.strerror or e}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                holder = _read_pid(fd)
                os.close(fd)
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise ToolError(f"cannot lock {self.path}: {e.strerror or e}") from None
                who = f"PID {holder}" if holder else "PID not yet recorded"
                raise ToolError(f"another run ({who}) is writing the output {self.prefix}; "
                                f"wait for it to end or choose another --output") from None
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(self.path))
            except FileNotFoundError:
                same = False
            if same:
                try:
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
                except OSError as e:
                    os.close(fd)
                    raise ToolError(f"cannot write {self.path}: {e.strerror or e}") from None
                self.fd = fd
                return self
            os.close(fd)
        raise ToolError(f"cannot lock {self.path}: it keeps being replaced")

    def __exit__(self, *exc):
        self.release()

    def release(self):
        if self.fd is not None:
            try:
                os.unlink(self.path)  # before unlocking: nobody may lock a file that is about to go
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None


def _read_pid(fd):
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def pid_alive(pid):
    """Whether a process with this PID exists (one we may not signal counts as alive)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def refuse_overwriting_inputs(outputs, inputs):
    """A ToolError when an output would replace an input: the same path (symlinks
    resolved) or the same file under another name (a hard link)."""
    def identity(path):
        try:
            st = os.stat(path)
        except OSError:
            return None
        return st.st_dev, st.st_ino

    known = [(str(p), os.path.realpath(p), identity(p)) for p in map(str, inputs) if p != "-"]
    for out in map(str, outputs):
        real, ident = os.path.realpath(out), identity(out)
        for given, given_real, given_ident in known:
            if real == given_real or (ident is not None and ident == given_ident):
                same = "" if given == out else f" (the same file as {given})"
                raise ToolError(f"refusing to write {out}: it is an input of this run{same}; "
                                f"choose another output")
