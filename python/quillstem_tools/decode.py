"""`quillstem-tools decode`: token files back to text, for checking."""
import sys

from .errors import ToolError
from .tokfile import load_tokens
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


def decode_documents(prefix, vocab, doc_range=None, out=None, quiet=False):
    """Writes the documents of PREFIX (all, or those of --range) to `out`, each followed by a newline."""
    from tqdm import tqdm
    out = out or sys.stdout
    try:
        ids, offsets = load_tokens(prefix)
    except (OSError, ValueError) as e:
        raise ToolError(f"cannot read token files {prefix}: {getattr(e, 'strerror', None) or e}") from None
    decoder = load_decoder(vocab)
    begin, end = parse_range(doc_range, len(offsets) - 1)
    # Only a run long enough to need one shows a bar.
    bar = tqdm(total=end - begin, desc="decode", unit="doc", file=sys.stderr, mininterval=0.25,
               disable=quiet or end - begin <= _BATCH)
    for first in range(begin, end, _BATCH):
        last = min(first + _BATCH, end)
        lists = [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(first, last)]
        try:
            texts = decoder.decode_batch(lists)
        except ValueError as e:
            raise ToolError(f"cannot decode {prefix} with {vocab}: {e}") from None
        for text in texts:
            out.write(text)
            out.write("\n")
        bar.update(last - first)
    bar.close()
    out.flush()
    return end - begin
