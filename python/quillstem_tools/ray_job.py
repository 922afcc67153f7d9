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
import os
import sys

import numpy as np

from .errors import ToolError
from .progress import Progress, summary
from .tokfile import TokenWriter, id_width

_PARQUET = (".parquet", ".parquet.gz", ".parquet.zst")


class TokenizeBatch:
    """The map_batches callable: a batch of texts to one list<uint32> column of ids."""

    def __init__(self, vocab_json, field, eos=None, threads=1):
        # Before the first batch call creates the worker pool, which reads it.
        os.environ["QUILLSTEM_NUM_THREADS"] = str(threads)
        import tempfile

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


def _files(inputs):
    """The JSON Lines and Parquet files behind the inputs (local paths are walked; URIs are passed on)."""
    from .reader import find_inputs
    local = [p for p in map(str, inputs) if "://" not in p]
    remote = [p for p in map(str, inputs) if "://" in p]
    if "-" in local:
        raise ToolError("--ray reads files, not standard input")
    found = find_inputs(local) if local else None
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
               threads_per_worker=1, concurrency=None):
    """Tokenizes JSON Lines or Parquet files on a Ray cluster (`address`, or a
    local one when None) into OUTPUT.bin and OUTPUT.idx, documents in input
    order, exactly as `encode_corpus` would; returns the summary line."""
    try:
        import ray
    except ImportError:
        raise ToolError("--ray needs Ray: pip install 'ray[data]' pyarrow  (the [ray] extra)") from None
    from .vocab import largest_id, load_tokenizer
    paths, parquet = _files(inputs)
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
    started_here = not ray.is_initialized()
    if started_here:
        ray.init(address=address, log_to_driver=False, include_dashboard=False,
                 runtime_env={"env_vars": {"QUILLSTEM_NUM_THREADS": str(threads_per_worker)}},
                 logging_level="ERROR")
    writer = None
    try:
        ctx = ray.data.DataContext.get_current()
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
    return summary(writer.documents, text_bytes, writer.tokens, progress.seconds) + \
        f" Wrote {output}.bin (uint{8 * writer.width}) and {output}.idx."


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
