"""`quillstem-tools encode`: a corpus to token files, streaming, on every core.

The reader hands out documents; they are grouped into batches of about
BATCH_BYTES of text, each batch is encoded in one call of the tokenizer's
buffer method (which releases the interpreter lock and spreads the texts over
the worker pool) on a helper thread while the next batch is read, and the
ids are appended to the token files. At most two batches are held at once, so
memory does not grow with the corpus. A file read as one document that is
longer than PIECE_CHARS comes in pieces cut where its ids cannot change
(pieces.py), so a huge document costs no more than its pieces. The ids of a
document do not depend on how the batch or the document was cut or on the
number of threads.
"""
import os
import signal
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .errors import ToolError
from .pieces import PIECE_CHARS, document_offsets
from .progress import Progress, summary
from .reader import Reader, describe, find_inputs
from .tokfile import TokenWriter, claim_prefix, id_width
from .vocab import encode_buffer, largest_id, load_tokenizer

BATCH_BYTES = 2 << 20
BATCH_DOCUMENTS = 1 << 16


def batches(reader, batch_bytes=BATCH_BYTES, batch_documents=BATCH_DOCUMENTS):
    texts, size = [], 0
    for text in reader:
        texts.append(text)
        size += len(text)
        if size >= batch_bytes or len(texts) >= batch_documents:
            yield texts
            texts, size = [], 0
    if texts:
        yield texts


def with_eos(ids, offsets, eos):
    """The ids with `eos` appended after each document, and the new offsets."""
    n = len(offsets) - 1
    new_offsets = offsets + np.arange(n + 1, dtype=np.uint64)
    out = np.empty(len(ids) + n, dtype=np.uint32)
    ends = new_offsets[1:] - np.uint64(1)
    keep = np.ones(len(out), dtype=bool)
    keep[ends.astype(np.int64)] = False
    out[keep] = ids
    out[~keep] = eos
    return out, new_offsets


def encode_corpus(inputs, vocab, output, split="file", field="text", eos=None, errors="fail", quiet=False,
                  batch_bytes=BATCH_BYTES, skip_unreadable=False, piece_chars=PIECE_CHARS,
                  include=(), exclude=(), files_from=None, verbose=False):
    """Tokenizes the files (or directories, or "-") in `inputs` with the vocabulary file `vocab`
    into OUTPUT.bin and OUTPUT.idx (see `load_tokens`); returns the summary line. `include`,
    `exclude` and `files_from` choose the files as the reader's `find_inputs` says; `verbose`
    lists every file read and skipped."""
    log = (lambda msg: None) if quiet else (lambda msg: print(msg, file=sys.stderr, flush=True))
    found = find_inputs(inputs, skip_unreadable, include, exclude, files_from)
    top = largest_id(vocab)
    tok = load_tokenizer(vocab)
    if eos is not None and not 0 <= eos < 1 << 32:
        raise ToolError(f"--eos {eos} is not an id between 0 and 4294967295")
    log(describe(found, verbose=verbose))
    output_dir = os.path.dirname(os.path.abspath(str(output)))
    if not os.path.isdir(output_dir):
        raise ToolError(f"cannot write {output}.bin: directory {output_dir} does not exist")
    lock = claim_prefix(output, [s.path for s in found.sources] + [vocab])
    try:
        reader = Reader(found, split, field, errors)
        reader.piece_bytes = piece_chars  # a huge file in pieces
        writer = TokenWriter(output, id_width(max(top, eos or 0)))
    except BaseException:
        lock.release()
        raise
    progress = Progress("encode", found.total_bytes, quiet)

    def encode(texts):
        ids, offsets = encode_buffer(tok, texts)
        ids, offsets, unfinished = document_offsets(texts, ids, offsets)
        if eos is not None:
            ids, offsets = with_eos(ids, offsets, eos)
        writer.write(ids, offsets)
        writer.write_unfinished(unfinished)

    interrupted = []
    previous = signals_as_interrupt(interrupted)
    try:
        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillstem-encode") as pool:
            pending = None
            for texts in batches(reader, batch_bytes):
                if pending is not None:
                    pending.result()
                pending = pool.submit(encode, texts)
                progress.update(reader.progress(), writer.documents, writer.tokens)
            if pending is not None:
                pending.result()
        progress.update(reader.progress(), writer.documents, writer.tokens)
        if interrupted:  # the KeyboardInterrupt was raised where Python drops it (a finalizer)
            raise KeyboardInterrupt
        writer.finish()
    except ValueError as e:  # from the tokenizer: an id it cannot give, text it cannot encode
        writer.abort()
        raise ToolError(f"cannot encode: {e}") from None
    except BaseException:
        writer.abort()
        raise
    finally:
        progress.close()
        restore_signals(previous)
        lock.release()
    return summary(writer.documents, reader.text_bytes, writer.tokens, progress.seconds,
                   reader.skipped_invalid, reader.skipped_malformed) + f" Wrote {output}.bin (uint{8 * writer.width}) and {output}.idx."


def signals_as_interrupt(interrupted):
    """Ctrl-C and SIGTERM end the run, so the temporary files are removed (a sharded run keeps
    its finished shards for --resume). Each signal is also noted in `interrupted`: a
    KeyboardInterrupt raised inside a finalizer is dropped by Python, and the run must not
    then finish as if nothing had happened."""
    def handler(signum, frame):
        interrupted.append(signum)
        raise KeyboardInterrupt
    previous = {}
    for s in (signal.SIGINT, signal.SIGTERM):
        try:
            previous[s] = signal.signal(s, handler)
        except ValueError:  # not the main thread: leave signals alone
            break
    return previous


def restore_signals(previous):
    for s, handler in (previous or {}).items():
        try:
            signal.signal(s, handler if handler is not None else signal.SIG_DFL)
        except ValueError:
            pass
