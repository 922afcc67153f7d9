"""The corpus job on a Ray cluster: Ray Data reads JSON Lines or Parquet files,
`map_batches` tokenizes them with a callable class that builds its
FastTokenizer once per worker, and the driver writes the token files in input
order, in the same format as the single-machine job.

    import quillstem_tools
    quillstem_tools.encode_ray(["s3://bucket/corpus/"], "vocab.json", "tokens",
                               address="ray://head:10001")

Each worker runs QUILLSTEM_NUM_THREADS=`threads_per_worker` threads (one by
default, matching the one CPU that Ray reserves for it), so that workers do
not oversubscribe the cores. The vocabulary file is read by the driver and
shipped to the workers with the job, so it need not exist on every node.
"""
import contextlib
import importlib.util
import logging
import os
import socket
import sys
import tempfile

import numpy as np

from .encode import restore_signals, signals_as_interrupt
from .errors import ToolError
from .progress import Progress, summary
from .tokfile import TokenWriter, claim_prefix, id_width

_PARQUET = (".parquet", ".parquet.gz", ".parquet.zst")
CONNECT_TIMEOUT = 10.0   # seconds for a cluster's port to answer before the run gives up on it
# Ray's own bounds on joining a cluster whose port answers: one attempt of 10 s, not retries without end.
_CONNECT_LIMITS = {"RAY_py_gcs_connect_timeout_s": "10", "RAY_gcs_server_port_wait_time_s": "1"}


class TokenizeBatch:
    """The map_batches callable: a batch of texts to one list<uint32> column of ids."""

    def __init__(self, vocab_json, field, eos=None, threads=1):
        # Before the first batch call creates the worker pool, which reads it.
        os.environ["QUILLSTEM_NUM_THREADS"] = str(threads)
        from .vocab import load_tokenizer
        with tempfile.NamedTemporaryFile("wb", suffix=".json", delete=False) as f:
            f.write(vocab_json)
        try:
            self.tok = load_tokenizer(f.name)
        finally:
            os.unlink(f.name)
        self.field, self.eos = field, eos

    def __call__(self, batch):
        import pyarrow as pa
        import pyarrow.compute as pc

        from .encode import with_eos
        from .vocab import encode_buffer
        texts = batch.column(self.field).to_pylist()
        ids, offsets = encode_buffer(self.tok, texts)
        if self.eos is not None:
            ids, offsets = with_eos(ids, offsets, self.eos)
        column = pa.LargeListArray.from_arrays(pa.array(offsets.astype(np.int64)), pa.array(ids, pa.uint32()))
        text_bytes = pc.binary_length(batch.column(self.field)).cast(pa.int64())
        return pa.table({"ids": column, "text_bytes": text_bytes})


def _files(inputs, skip_unreadable=False, include=(), exclude=(), files_from=None):
    """The JSON Lines and Parquet files behind the inputs (local paths are walked; URIs are passed on)."""
    from .reader import find_inputs
    local = [p for p in map(str, inputs) if "://" not in p]
    remote = [p for p in map(str, inputs) if "://" in p]
    if "-" in local:
        raise ToolError("--ray reads files, not standard input")
    found = find_inputs(local, skip_unreadable, include, exclude, files_from) \
        if local or files_from is not None else None
    paths = [s.path for s in found.sources] if found else []
    paths += remote
    parquet = [p for p in paths if p.endswith(_PARQUET)]
    jsonl = [p for p in paths if p not in parquet]
    bad = [p for p in jsonl if not p.endswith((".jsonl", ".jsonl.gz", ".jsonl.zst"))]
    if bad:
        raise ToolError(f"--ray reads JSON Lines or Parquet files; {bad[0]} is neither")
    if parquet and jsonl:
        raise ToolError("--ray reads either JSON Lines or Parquet files in one run, not both")
    if not paths:
        raise ToolError("found no JSON Lines or Parquet files to read")
    return paths, bool(parquet)


def encode_ray(inputs, vocab, output, field="text", eos=None, address=None, quiet=False,
               threads_per_worker=1, concurrency=None, skip_unreadable=False, include=(), exclude=(),
               files_from=None):
    """Tokenizes JSON Lines or Parquet files on a Ray cluster (`address`, or a
    local one when None) into OUTPUT.bin and OUTPUT.idx, documents in input
    order, exactly as `encode_corpus` would; returns the summary line."""
    if importlib.util.find_spec("ray") is None:
        raise ToolError("--ray needs Ray: pip install 'ray[data]' pyarrow  (the [ray] extra)")
    from .vocab import largest_id, load_tokenizer
    paths, parquet = _files(inputs, skip_unreadable, include, exclude, files_from)
    if not quiet:
        shown = ", ".join(paths[:6]) + (f" and {len(paths) - 6} more" if len(paths) > 6 else "")
        print(f"reading {len(paths)} file{'s' if len(paths) != 1 else ''} on Ray: {shown}", file=sys.stderr)
    top = largest_id(vocab)
    load_tokenizer(vocab)  # a bad vocabulary fails here, before a cluster starts
    if eos is not None and not 0 <= eos < 1 << 32:
        raise ToolError(f"--eos {eos} is not an id between 0 and 4294967295")
    with open(vocab, "rb") as f:
        vocab_json = f.read()
    output_dir = os.path.dirname(os.path.abspath(str(output)))
    if not os.path.isdir(output_dir):
        raise ToolError(f"cannot write {output}.bin: directory {output_dir} does not exist")

    import pyarrow.compute as pc
    lock = claim_prefix(output, [p for p in paths if "://" not in p] + [vocab])
    ray_module = sys.modules.get("ray")
    started_here = ray_module is None or not ray_module.is_initialized()
    try:
        target = _address_to_use(address, quiet) if started_here else None
        if target not in (None, "local", "auto"):  # joining a cluster that exists
            for name, value in _CONNECT_LIMITS.items():  # read when Ray is imported: before it, where possible
                os.environ.setdefault(name, value)
        import ray
    except BaseException:
        lock.release()
        raise
    writer = None
    previous = None
    # Ray Data reports an interrupted run in lines of its own: the one-line message is ours to give.
    data_log = logging.getLogger("ray.data")
    data_level = data_log.level
    try:
        if started_here:
            try:
                with _stderr_held():
                    ray.init(address=target, log_to_driver=False, include_dashboard=False,
                             runtime_env={"env_vars": {"QUILLSTEM_NUM_THREADS": str(threads_per_worker)}},
                             logging_level="ERROR")
            except Exception as e:
                raise ToolError(f"cannot start or reach a Ray cluster{f' at {target}' if target else ''}: "
                                f"{_first_line(e)}") from None
        previous = signals_as_interrupt([])  # ray.init put in its own SIGTERM handler
        ctx = ray.data.DataContext.get_current()
        data_log.setLevel(logging.WARNING)  # after ray.data has set up its logging
        ctx.execution_options.preserve_order = True  # documents in input order
        ctx.enable_progress_bars = not quiet
        if parquet:
            ds = ray.data.read_parquet(paths, columns=[field])
        else:
            ds = ray.data.read_json(paths, lines=True) if _read_json_takes_lines(ray) else ray.data.read_json(paths)
        ds = ds.map_batches(TokenizeBatch, batch_format="pyarrow",
                            fn_constructor_kwargs={"vocab_json": vocab_json, "field": field, "eos": eos,
                                                   "threads": threads_per_worker},
                            compute=ray.data.ActorPoolStrategy(size=concurrency or _workers(ray, threads_per_worker)),
                            num_cpus=threads_per_worker)
        writer = TokenWriter(output, id_width(max(top, eos or 0)))
        progress = Progress("encode (ray)", 0, quiet)
        text_bytes = 0
        for batch in ds.iter_batches(batch_format="pyarrow", batch_size=None):
            text_bytes += int(pc.sum(batch.column("text_bytes")).as_py() or 0)
            column = batch.column("ids").combine_chunks()
            offsets = np.asarray(column.offsets, dtype=np.int64)
            values = np.asarray(column.values, dtype=np.uint32)[offsets[0]:offsets[-1]]
            writer.write(values, (offsets - offsets[0]).astype(np.uint64))
            progress.update(text_bytes, writer.documents, writer.tokens)
        progress.close()
        writer.finish()
    except ToolError:
        if writer:
            writer.abort()
        raise
    except KeyError as e:
        if writer:
            writer.abort()
        raise ToolError(f"no field {field!r} in the input ({_first_line(e)})") from None
    except BaseException as e:
        if writer:
            writer.abort()
        if isinstance(e, Exception) and not isinstance(e, KeyboardInterrupt):
            raise ToolError(f"the Ray job failed: {_first_line(e)}") from None
        raise
    finally:
        if started_here:
            ray.shutdown()
        restore_signals(previous)
        data_log.setLevel(data_level)
        lock.release()
    return summary(writer.documents, text_bytes, writer.tokens, progress.seconds) + \
        f" Wrote {output}.bin (uint{8 * writer.width}) and {output}.idx."


def _address_to_use(address, quiet):
    """The address for ray.init: the one given (or RAY_ADDRESS), which must answer within
    CONNECT_TIMEOUT, else a ToolError says so; without one, the cluster an earlier `ray start`
    recorded while it answers, else "local" for a new local cluster (None when nothing was recorded:
    ray.init starts one)."""
    given = address or os.environ.get("RAY_ADDRESS") or None
    if given == "local":
        return given
    if given not in (None, "auto"):
        problem = _no_answer(given)
        if problem:
            raise ToolError(f"no Ray cluster answers at {given} ({problem})")
        return given
    recorded = _recorded_address()
    if recorded is None:
        return given
    problem = _no_answer(recorded)
    if not problem:
        return recorded
    if given == "auto":
        raise ToolError(f"no Ray cluster answers at {recorded}, the address an earlier `ray start` recorded "
                        f"({problem})")
    if not quiet:
        print(f"the Ray cluster an earlier `ray start` recorded at {recorded} does not answer ({problem}); "
              f"starting a local one", file=sys.stderr, flush=True)
    return "local"


@contextlib.contextmanager
def _stderr_held():
    """What Ray writes to standard error (file descriptor 2, its C++ logging included) while it
    connects, held back: passed on when it connects, dropped when it fails, where the one-line
    message says why."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        connected = False
        try:
            yield
            connected = True
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            if connected:
                held.seek(0)
                sys.stderr.buffer.write(held.read())
                sys.stderr.flush()


def _recorded_address():
    """The address of the last `ray start` on this machine, where ray.init reads it, or None."""
    temp = os.environ.get("RAY_TMPDIR") or os.environ.get("TMPDIR") or "/tmp"
    try:
        with open(os.path.join(temp, "ray", "ray_current_cluster"), encoding="utf-8") as f:
            return f.read().strip() or None
    except (OSError, UnicodeDecodeError):
        return None


def _no_answer(address):
    """None when something listens at the address (host:port, optionally scheme://), else why not."""
    hostport = address.split("://", 1)[-1].rstrip("/")
    host, _, port = hostport.rpartition(":")
    if not host or not port.isdigit():
        return None  # a form Ray knows and this check does not: let ray.init judge it
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=CONNECT_TIMEOUT).close()
    except socket.timeout:
        return f"no answer in {CONNECT_TIMEOUT:.0f} s"
    except OSError as e:
        return e.strerror or str(e)
    return None


def _workers(ray, threads_per_worker):
    """One tokenizer per `threads_per_worker` CPUs of the cluster, less one CPU
    left to the read tasks (without it the readers wait for ever)."""
    cpus = int(ray.cluster_resources().get("CPU", 1))
    return max(1, (cpus - 1) // threads_per_worker)


def _read_json_takes_lines(ray):
    import inspect
    return "lines" in inspect.signature(ray.data.read_json).parameters


def _first_line(e):
    text = str(e).strip().splitlines()
    return next((line for line in reversed(text) if line.strip()), type(e).__name__)
