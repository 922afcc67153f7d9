"""`quillstem-tools encode --shard-size/--format/--resume`: the corpus in numbered shards.

Documents go to shard PREFIX-00000, then PREFIX-00001, ...: a shard ends after
the first document that brings its text to SIZE bytes or more, so a boundary
always falls between documents and depends only on the inputs and SIZE. Each
shard is written and renamed as its format does (formats.py), then recorded in
PREFIX.journal; the manifest is written last (manifest.py). --resume reads the
inputs again and encodes only the shards the earlier run did not finish or
whose files no longer match their checksums: the output is the one an
uninterrupted run writes. Memory: that of an unsharded run (two batches) plus
one shard writer and the manifest's entries; a shard's size does not matter.
"""
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from . import __version__
from .encode import BATCH_BYTES, BATCH_DOCUMENTS, restore_signals, signals_as_interrupt, with_eos
from .errors import ToolError
from .formats import FORMATS, extensions, open_writer
from .manifest import (JOURNAL, MANIFEST, Journal, describe_job, file_entry, file_matches, job_difference,
                       read_previous, write_manifest)
from .outputs import pid_alive, refuse_overwriting_inputs
from .pieces import PIECE_CHARS, Unfinished, document_offsets
from .progress import Progress, summary
from .reader import Reader, describe, find_inputs
from .tokfile import claim_prefix, remove_stale_temporaries
from .vocab import encode_buffer, largest_id, load_tokenizer

DIGITS = 5


def shard_name(prefix, index):
    return f"{prefix}-{index:0{DIGITS}d}"


class _Tracking(Reader):
    """The reader, saying which source (by number) the document it just handed out came from."""
    source_index = -1

    def _documents(self, source):
        self.source_index += 1
        yield from super()._documents(source)


def encode_sharded(inputs, vocab, output, shard_size=None, fmt="quillstem", resume=False, parquet_source=False,
                   split="file", field="text", eos=None, errors="fail", quiet=False, batch_bytes=BATCH_BYTES,
                   skip_unreadable=False, piece_chars=PIECE_CHARS, include=(), exclude=(), files_from=None,
                   verbose=False):
    """Tokenizes `inputs` into shards PREFIX-NNNNN of about `shard_size` bytes of text each (None:
    one shard) in format `fmt`, and PREFIX.manifest.json; returns the summary line. `include`,
    `exclude`, `files_from` and `verbose` choose and list the files as in `encode_corpus`."""
    if fmt not in FORMATS:
        raise ToolError(f"unknown --format {fmt!r} (choose from {', '.join(FORMATS)})")
    if parquet_source and fmt != "parquet":
        raise ToolError("--parquet-source goes with --format parquet")
    log = (lambda msg: None) if quiet else (lambda msg: print(msg, file=sys.stderr, flush=True))
    output = str(output)
    found = find_inputs(inputs, skip_unreadable, include, exclude, files_from)
    if resume and any(s.path == "-" for s in found.sources):
        raise ToolError("--resume cannot read standard input again; give the input as a file")
    top = largest_id(vocab)
    tok = load_tokenizer(vocab)
    if eos is not None and not 0 <= eos < 1 << 32:
        raise ToolError(f"--eos {eos} is not an id between 0 and 4294967295")
    log(describe(found, verbose=verbose))
    output_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(output_dir):
        raise ToolError(f"cannot write {output}{MANIFEST}: directory {output_dir} does not exist")
    input_paths = [s.path for s in found.sources] + [vocab]
    refuse_overwriting_inputs([output + MANIFEST, output + JOURNAL] + _shard_names_among(output, input_paths),
                              input_paths)
    lock = claim_prefix(output, input_paths)
    try:
        options = {"split": split, "field": field, "eos": eos, "errors": errors, "format": fmt,
                   "shard_size": shard_size, "parquet_source": parquet_source}
        job = describe_job(found.sources, vocab, options, __version__)
        kept = _shards_to_keep(output, job, resume)
        _remove_stale_shard_temporaries(output)
        journal = Journal(output, job, [kept[i] for i in sorted(kept)])
    except BaseException:
        lock.release()
        raise
    reader = _Tracking(found, split, field, errors)
    reader.piece_bytes = piece_chars
    progress = Progress("encode", found.total_bytes, quiet)
    run = _Run(output, fmt, max(top, eos or 0), parquet_source, tok, eos, journal, kept, input_paths,
               [s.path for s in found.sources])
    interrupted = []
    previous = signals_as_interrupt(interrupted)
    try:
        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillstem-encode") as pool:
            pending = None
            for texts, meta, tail in _batches(reader, shard_size, batch_bytes, run):
                if pending is not None:
                    pending.result()
                pending = pool.submit(run.encode, texts, meta, tail)
                progress.update(reader.progress(), run.documents, run.tokens)
            if pending is not None:
                pending.result()
        if interrupted:  # a KeyboardInterrupt that Python dropped (raised inside a finalizer)
            raise KeyboardInterrupt
        run.last_shard = run.shards_seen - 1
        run.close_shard()
        progress.update(reader.progress(), run.documents, run.tokens)
        manifest = {"format": fmt, "job": job, "documents": run.documents, "tokens": run.tokens,
                    "vocab": {"sha256": job["vocab"]["sha256"], "bytes": job["vocab"]["bytes"],
                              "largest_id": top},
                    "options": options, "tool_version": __version__, "shards": run.entries}
        write_manifest(output, manifest)
        journal.remove()
    except ValueError as e:
        run.abort()
        journal.close()
        raise ToolError(f"cannot encode: {e}") from None
    except KeyboardInterrupt:
        run.abort()
        journal.close()
        raise KeyboardInterrupt(f"interrupted; {len(run.entries)} shards of {output} are complete: "
                                f"--resume with the same inputs and options goes on from there") from None
    except BaseException:
        run.abort()
        journal.close()
        raise
    finally:
        progress.close()
        restore_signals(previous)
        lock.release()
    kept_note = f" ({run.reused} kept from the earlier run)" if resume else ""
    return summary(run.documents, reader.text_bytes, run.tokens, progress.seconds, reader.skipped_invalid,
                   reader.skipped_malformed) + \
        f" Wrote {len(run.entries)} {fmt} shards{kept_note} and {output}{MANIFEST}."


def _shard_names_among(output, paths):
    """The shard names of OUTPUT that inputs (symlinks resolved) have, so that a run refuses them before it
    writes its first shard; a hard link under another name is caught before its shard is written."""
    directory = os.path.dirname(os.path.abspath(output))
    pattern = re.compile(re.escape(os.path.basename(output)) + r"-\d{%d,}\.(bin|idx|parquet)" % DIGITS)
    names = []
    for p in map(str, paths):
        for candidate in {os.path.basename(p), os.path.basename(os.path.realpath(p))}:
            if pattern.fullmatch(candidate):
                names.append(os.path.join(directory, candidate))
    return names


def _shards_to_keep(output, job, resume):
    """{index: entry} of the earlier run's shards that --resume may keep: the same job, files intact."""
    previous = read_previous(output)
    if not resume:
        if os.path.exists(output + MANIFEST):
            raise ToolError(f"{output}{MANIFEST} is the manifest of an earlier finished run; pass --resume to "
                            f"check and keep its shards, or choose another --output")
        return {}
    if previous is None:
        return {}
    old_job, entries = previous
    why = job_difference(old_job, job)
    if why:
        raise ToolError(f"cannot resume {output}: {why}; run without --resume into another --output")
    directory = os.path.dirname(os.path.abspath(output))
    return {e["index"]: e for e in entries if all(file_matches(directory, f) for f in e["files"])}


def _remove_stale_shard_temporaries(output):
    """Temporary files of killed runs beside the shards (the caller holds the prefix's lock)."""
    directory = os.path.dirname(os.path.abspath(output))
    base = os.path.basename(output)
    pattern = re.compile(re.escape(base) + r"(-\d{%d,})?\.[a-z.]+\.tmp(\d+)" % DIGITS)
    for name in os.listdir(directory):
        m = pattern.fullmatch(name)
        if m and int(m.group(2)) != os.getpid() and not pid_alive(int(m.group(2))):
            if m.group(1) and name.endswith((".bin.tmp" + m.group(2), ".idx.tmp" + m.group(2))):
                remove_stale_temporaries(os.path.join(os.path.dirname(output), base + m.group(1)))
                continue
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass


def _batches(reader, shard_size, batch_bytes, run):
    """Batches of texts to encode and, per document that ends in the batch, (shard, source, record, last):
    the shard it goes to, its source and number there, and whether it ends its shard. The documents of
    shards kept from an earlier run are read (to know where the next shard starts) but not encoded."""
    texts, meta, size = [], [], 0
    shard, shard_bytes, source, record = 0, 0, -1, 0
    text_bytes = in_shard = 0
    for text in reader:
        if reader.source_index != source:
            source, record = reader.source_index, 0
        grown = reader.text_bytes - text_bytes
        text_bytes = reader.text_bytes
        shard_bytes += grown
        keep = shard in run.kept
        if not isinstance(text, Unfinished):
            last = shard_size is not None and shard_bytes >= shard_size
            if keep:
                run.skip(shard, source, record, last)
            else:
                meta.append((shard, source, record, last))
            record += 1
            in_shard += 1
            if last:
                shard, shard_bytes, in_shard = shard + 1, 0, 0
        if not keep:
            texts.append(text)
            size += len(text)
        if size >= batch_bytes or len(texts) >= BATCH_DOCUMENTS:
            yield texts, meta, shard
            texts, meta, size = [], [], 0
    if texts or meta:
        yield texts, meta, shard
    for index in list(run.skipped):  # a kept last shard, ended by the end of the input
        run.check_kept(index)
    run.shards_seen = shard + 1 if in_shard else shard  # for the driver, once the writing thread is done


class _Run:
    """The shards of one run: the writer of the current one, and what the manifest says of the others."""

    def __init__(self, output, fmt, largest, parquet_source, tok, eos, journal, kept, input_paths, source_paths):
        self.output, self.fmt, self.largest, self.parquet_source = output, fmt, largest, parquet_source
        self.tok, self.eos, self.journal, self.kept = tok, eos, journal, kept
        self.input_paths, self.source_paths = input_paths, source_paths
        self.entries = []
        self.writer = None
        self.open_index = None
        self.ranges = []       # the current shard's [source, first, end) record ranges
        self.shard_text = 0
        self.documents = self.tokens = self.reused = 0
        self.skipped = {}      # shard kept: the ranges and documents the reader found for it
        self.last_shard = None  # set by the driver once every batch is written
        self.shards_seen = 0

    # -- the reader's side: shards kept from the earlier run
    def skip(self, shard, source, record, last):
        ranges, count = self.skipped.setdefault(shard, ([], [0]))
        _extend(ranges, self.source_paths[source], record)
        count[0] += 1
        if last:
            self.check_kept(shard)

    def check_kept(self, shard):
        ranges, count = self.skipped.pop(shard)
        entry = self.kept[shard]
        if entry["documents"] != count[0] or entry["sources"] != ranges:
            raise ToolError(f"cannot resume {self.output}: shard {shard} of the earlier run does not hold the "
                            f"documents the inputs now give; run without --resume")

    # -- the writing thread
    def encode(self, texts, meta, tail):
        ids, offsets = encode_buffer(self.tok, texts) if texts else (None, None)
        if texts:
            ids, offsets, unfinished = document_offsets(texts, ids, offsets)
            if self.eos is not None:
                ids, offsets = with_eos(ids, offsets, self.eos)
        i = 0
        while i < len(meta):
            j = i
            while j < len(meta) and meta[j][0] == meta[i][0]:
                j += 1
            shard = meta[i][0]
            self._open(shard)
            first, end = int(offsets[i]), int(offsets[j])
            sources = [self.source_paths[m[1]] for m in meta[i:j]]
            self.writer.write(ids[first:end], offsets[i:j + 1] - offsets[i], sources)
            for m in meta[i:j]:
                _extend(self.ranges, self.source_paths[m[1]], m[2])
            self.documents += j - i
            self.tokens += end - first
            if meta[j - 1][3]:
                self.close_shard()
            i = j
        if texts and len(unfinished):
            self._open(tail)
            self.writer.write_unfinished(unfinished)
            self.tokens += len(unfinished)

    def _open(self, shard):
        if self.open_index == shard:
            return
        self.close_shard()
        self._take_kept_before(shard)
        name = shard_name(self.output, shard)
        refuse_overwriting_inputs([name + ext for ext in extensions(self.fmt)], self.input_paths)
        if self.fmt == "quillstem":
            remove_stale_temporaries(name)
        self.writer = open_writer(self.fmt, name, self.largest, self.parquet_source)
        self.open_index, self.ranges = shard, []
        self.shard_documents, self.shard_tokens = self.documents, self.tokens

    def _take_kept_before(self, shard):
        """The entries of kept shards up to `shard`, in order, into the manifest."""
        for index in sorted(i for i in self.kept if i < shard and all(e["index"] != i for e in self.entries)):
            self.entries.append(self.kept[index])
            self.documents += self.kept[index]["documents"]
            self.tokens += self.kept[index]["tokens"]
            self.reused += 1

    def close_shard(self):
        if self.writer is None:
            if self.last_shard is not None:
                self._take_kept_before(self.last_shard + 1)
            return
        self.writer.finish()
        entry = {"index": self.open_index, "documents": self.documents - self.shard_documents,
                 "tokens": self.tokens - self.shard_tokens, "sources": self.ranges,
                 "files": [file_entry(n) for n in self.writer.names]}
        self.writer = None
        self.open_index = None
        self.entries.append(entry)
        self.journal.add(entry)
        if self.last_shard is not None:
            self._take_kept_before(self.last_shard + 1)

    def abort(self):
        if self.writer is not None:
            self.writer.abort()
            self.writer = None


def _extend(ranges, path, record):
    """Adds record `record` of `path` to a list of {"path", "first", "end"} ranges."""
    if ranges and ranges[-1]["path"] == path and ranges[-1]["end"] == record:
        ranges[-1]["end"] += 1
    else:
        ranges.append({"path": path, "first": record, "end": record + 1})
