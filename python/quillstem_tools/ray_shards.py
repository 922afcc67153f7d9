"""`quillstem-tools encode --ray` with --format/--resume: each input file is one shard, written
by a Ray task straight to the output path (which every node must see at the same place);
the driver only numbers the shards in input order, records them as they finish, and writes
the manifest. A task holds what a single-machine run does (two batches and one shard writer);
the driver holds the manifest's entries.
"""
import importlib.util
import os
import sys
import tempfile

from . import __version__
from .encode import batches, with_eos
from .errors import ToolError
from .formats import FORMATS, open_writer
from .manifest import JOURNAL, MANIFEST, Journal, describe_job, file_entry, write_manifest
from .outputs import refuse_overwriting_inputs
from .pieces import PIECE_CHARS, document_offsets
from .progress import Progress, summary
from .reader import Inputs, Reader, Source, find_inputs
from .shards import _remove_stale_shard_temporaries, _shards_to_keep, shard_name
from .tokfile import claim_prefix, remove_stale_temporaries
from .vocab import largest_id, load_tokenizer


class _AnyReader(Reader):
    """A reader for one file that may hold no documents (its shard is then empty)."""

    def __iter__(self):
        for source in self.inputs.sources:
            yield from self._documents(source)


def write_file_shard(source, index, output, fmt, largest, vocab_json, split, field, eos, errors, parquet_source,
                     piece_chars=PIECE_CHARS):
    """On a worker: the documents of one input file as shard `index`; returns its manifest entry."""
    from .vocab import encode_buffer
    with tempfile.NamedTemporaryFile("wb", suffix=".json", delete=False) as f:
        f.write(vocab_json)
    try:
        tok = load_tokenizer(f.name)
    finally:
        os.unlink(f.name)
    reader = _AnyReader(Inputs([Source(**source)]), split, field, errors)
    reader.piece_bytes = piece_chars
    name = shard_name(output, index)
    if fmt == "quillstem":
        remove_stale_temporaries(name)
    writer = open_writer(fmt, name, largest, parquet_source)
    try:
        for texts in batches(reader):
            ids, offsets = encode_buffer(tok, texts)
            ids, offsets, unfinished = document_offsets(texts, ids, offsets)
            if eos is not None:
                ids, offsets = with_eos(ids, offsets, eos)
            writer.write(ids, offsets, [source["path"]] * (len(offsets) - 1))
            writer.write_unfinished(unfinished)
        writer.finish()
    except BaseException:
        writer.abort()
        raise
    n = writer.documents
    return {"index": index, "documents": n, "tokens": writer.tokens,
            "sources": [{"path": source["path"], "first": 0, "end": n}] if n else [],
            "files": [file_entry(p) for p in writer.names]}, reader.text_bytes, \
        (reader.skipped_invalid, reader.skipped_malformed)


def encode_ray_sharded(inputs, vocab, output, fmt="quillstem", resume=False, parquet_source=False, split="file",
                       field="text", eos=None, errors="fail", address=None, quiet=False, skip_unreadable=False,
                       include=(), exclude=(), files_from=None):
    """Tokenizes `inputs` on a Ray cluster, one shard per input file written by the workers, and
    OUTPUT.manifest.json; returns the summary line."""
    if importlib.util.find_spec("ray") is None:
        raise ToolError("--ray needs Ray: pip install 'ray[data]' pyarrow  (the [ray] extra)")
    if fmt not in FORMATS:
        raise ToolError(f"unknown --format {fmt!r} (choose from {', '.join(FORMATS)})")
    if parquet_source and fmt != "parquet":
        raise ToolError("--parquet-source goes with --format parquet")
    from .encode import restore_signals, signals_as_interrupt
    from .ray_job import _CONNECT_LIMITS, _address_to_use, _first_line, _stderr_held
    output = str(output)
    if any("://" in str(p) for p in inputs):
        raise ToolError("--ray with --format or --resume reads local paths that every node sees")
    found = find_inputs(inputs, skip_unreadable, include, exclude, files_from)
    if any(s.path == "-" for s in found.sources):
        raise ToolError("--ray reads files, not standard input")
    if not found.sources:
        raise ToolError("found no files to read")
    top = largest_id(vocab)
    load_tokenizer(vocab)
    if eos is not None and not 0 <= eos < 1 << 32:
        raise ToolError(f"--eos {eos} is not an id between 0 and 4294967295")
    with open(vocab, "rb") as f:
        vocab_json = f.read()
    output_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(output_dir):
        raise ToolError(f"cannot write {output}{MANIFEST}: directory {output_dir} does not exist")
    input_paths = [s.path for s in found.sources] + [vocab]
    refuse_overwriting_inputs([output + MANIFEST, output + JOURNAL], input_paths)
    for i in range(len(found.sources)):  # every shard's name is known before the first is written
        refuse_overwriting_inputs([shard_name(output, i) + ext for ext in (".bin", ".idx", ".parquet")],
                                  input_paths)
    lock = claim_prefix(output, input_paths)
    ray_module = sys.modules.get("ray")
    started_here = ray_module is None or not ray_module.is_initialized()
    journal = previous = None
    try:
        options = {"split": split, "field": field, "eos": eos, "errors": errors, "format": fmt,
                   "shard_size": "one per input file", "parquet_source": parquet_source}
        job = describe_job(found.sources, vocab, options, __version__)
        kept = _shards_to_keep(output, job, resume)
        _remove_stale_shard_temporaries(output)
        journal = Journal(output, job, [kept[i] for i in sorted(kept)])
        target = _address_to_use(address, quiet) if started_here else None
        if target not in (None, "local", "auto"):
            for name, value in _CONNECT_LIMITS.items():
                os.environ.setdefault(name, value)
        import ray
        if started_here:
            try:
                with _stderr_held():
                    ray.init(address=target, log_to_driver=False, include_dashboard=False,
                             runtime_env={"env_vars": {"QUILLSTEM_NUM_THREADS": "1"}}, logging_level="ERROR")
            except Exception as e:
                raise ToolError(f"cannot start or reach a Ray cluster{f' at {target}' if target else ''}: "
                                f"{_first_line(e)}") from None
        previous = signals_as_interrupt([])
        task = ray.remote(num_cpus=1)(write_file_shard)
        largest = max(top, eos or 0)
        progress = Progress("encode (ray)", found.total_bytes, quiet)
        pending = {}
        for i, s in enumerate(found.sources):
            if i in kept:
                continue
            source = {"path": s.path, "kind": s.kind, "compression": s.compression, "size": s.size}
            pending[task.remote(source, i, output, fmt, largest, vocab_json, split, field, eos, errors,
                                parquet_source)] = i
        done = dict(kept)
        text_bytes = invalid = malformed = 0
        try:
            while pending:
                ready, _ = ray.wait(list(pending), num_returns=1)
                i = pending.pop(ready[0])
                entry, n_bytes, (n_invalid, n_malformed) = ray.get(ready[0])
                journal.add(entry)
                done[i] = entry
                text_bytes += n_bytes
                invalid += n_invalid
                malformed += n_malformed
                progress.update(text_bytes, sum(e["documents"] for e in done.values()),
                                sum(e["tokens"] for e in done.values()))
        except BaseException:
            for ref in pending:
                ray.cancel(ref, force=True)
            raise
        finally:
            progress.close()
        entries = [done[i] for i in range(len(found.sources))]
        documents, tokens = sum(e["documents"] for e in entries), sum(e["tokens"] for e in entries)
        if documents == 0:
            raise ToolError(f"found no text to read in {len(entries)} files")
        write_manifest(output, {"format": fmt, "job": job, "documents": documents, "tokens": tokens,
                                "vocab": {"sha256": job["vocab"]["sha256"], "bytes": job["vocab"]["bytes"],
                                          "largest_id": top},
                                "options": options, "tool_version": __version__, "shards": entries})
        journal.remove()
        journal = None
    except KeyboardInterrupt:
        raise KeyboardInterrupt(f"interrupted; the shards of {output} that were complete are recorded: "
                                f"--resume with the same inputs and options goes on from there") from None
    except ToolError:
        raise
    except Exception as e:
        raise ToolError(f"the Ray job failed: {_first_line(e)}") from None
    finally:
        if journal is not None:
            journal.close()
        if started_here and "ray" in sys.modules and sys.modules["ray"].is_initialized():
            sys.modules["ray"].shutdown()
        restore_signals(previous)
        lock.release()
    return summary(documents, text_bytes, tokens, progress.seconds, invalid, malformed) + \
        f" Wrote {len(entries)} {fmt} shards, one per input file" + \
        (f" ({len(kept)} kept from the earlier run)" if resume else "") + f", and {output}{MANIFEST}."
