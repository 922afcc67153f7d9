"""`quillstem-tools decode`: token files back to text, for checking."""
import sys

from .errors import ToolError
from .manifest import sha256_of_file
from .tokens import open_tokens
from .vocab import load_decoder

_BATCH = 1024


def parse_range(given, n):
    """START:END (either may be left out, negative counts from the end) as a slice of n documents."""
    if given is None:
        return 0, n
    try:
        start, _, end = given.partition(":")
        if not _:
            start, end = given, str(int(given) + 1 if int(given) != -1 else "")
        s = slice(int(start) if start else None, int(end) if end else None)
    except ValueError:
        raise ToolError(f"--range {given!r} is not START:END") from None
    begin, stop, _ = s.indices(n)
    return begin, max(begin, stop)


def decode_documents(prefix, vocab, doc_range=None, out=None, quiet=False, vocab_mismatch_ok=False):
    """Writes the documents of PREFIX (all, or those of --range) to `out`, each followed by a newline.
    PREFIX may be a sharded output (its manifest); one encoded with another vocabulary is refused
    unless `vocab_mismatch_ok`, which warns instead."""
    from tqdm import tqdm
    out = out or sys.stdout
    try:
        docs = open_tokens(prefix)
    except (OSError, ValueError) as e:
        raise ToolError(f"cannot read token files {prefix}: {getattr(e, 'strerror', None) or e}") from None
    if docs.manifest is not None:
        try:
            have = sha256_of_file(vocab)
        except OSError as e:
            raise ToolError(f"bad vocabulary {vocab}: {e.strerror or e}") from None
        want = docs.manifest["vocab"]["sha256"]
        if have != want:
            what = f"{vocab} is not the vocabulary {prefix} was encoded with (SHA-256 {have[:12]}…, " \
                   f"the manifest records {want[:12]}…)"
            if not vocab_mismatch_ok:
                raise ToolError(f"{what}; pass --vocab-mismatch-ok to decode anyway")
            print(f"quillstem-tools: warning: {what}", file=sys.stderr, flush=True)
    decoder = load_decoder(vocab)
    begin, end = parse_range(doc_range, len(docs))
    # Only a run long enough to need one shows a bar.
    bar = tqdm(total=end - begin, desc="decode", unit="doc", file=sys.stderr, mininterval=0.25,
               disable=quiet or end - begin <= _BATCH)
    for first in range(begin, end, _BATCH):
        last = min(first + _BATCH, end)
        try:
            lists = [docs[i].tolist() for i in range(first, last)]
            texts = decoder.decode_batch(lists)
        except (OSError, ValueError) as e:
            raise ToolError(f"cannot decode {prefix} with {vocab}: {e}") from None
        for text in texts:
            out.write(text)
            out.write("\n")
        bar.update(last - first)
    bar.close()
    out.flush()
    return end - begin
