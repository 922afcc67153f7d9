"""A seeded uniform sample of a stream of documents, taken in one pass (`train --sample-size`).

Every document gets a random key from a generator seeded with the sample seed, one draw per
document in reading order. A sample of N documents is the N with the smallest keys (reservoir
sampling: a max-heap of N keys, so each N-subset is equally likely). A sample of B bytes is
the longest run of documents, in key order, whose sizes fit in B: a prefix of a uniformly
random order of the documents, so documents of one size are equally likely to be in it
(a longer one is less likely by about its size over B: it more often is the one that no longer
fits). A document
larger than B alone is never taken, and an empty one adds nothing, so neither is. In one
pass, the heap holds the documents whose key is below a cut; when they no longer fit, the
largest key goes and becomes the new cut, and later documents above it are passed over. A
document counts as at least MIN_CHARGE bytes against B, so the number held, and with it the
memory of their bookkeeping, is bounded by B too.

The documents are held as UTF-8 bytes and handed out in reading order, each decoded as it
goes, so the same corpus, size and seed always give the same texts in the same order.
"""
import heapq
import random
import re

from .errors import ToolError

MIN_CHARGE = 128   # bytes a short document counts for against a byte budget
_UNITS = {"": 1, "b": 1, "kb": 10 ** 3, "mb": 10 ** 6, "gb": 10 ** 9, "tb": 10 ** 12,
          "kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30, "tib": 1 << 40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-z]*)\s*", re.IGNORECASE)


def parse_sample_size(text):
    """("documents", N) for a bare integer, ("bytes", B) for a number with a unit: B, KB, MB,
    GB, TB (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024), in any case."""
    m = _SIZE.fullmatch(text)
    unit = m.group(2).lower() if m else None
    if m is None or unit not in _UNITS or (not unit and "." in m.group(1)):
        raise ToolError(f"--sample-size {text!r} is neither a number of documents (100000) nor a size "
                        "in bytes (500MB, 2GiB)")
    value = int(float(m.group(1)) * _UNITS[unit]) if "." in m.group(1) else int(m.group(1)) * _UNITS[unit]
    if value < 1:
        raise ToolError(f"--sample-size {text!r} must be at least one document or one byte")
    return ("bytes" if unit else "documents"), value


def sample(texts, documents=None, budget=None, seed=0):
    """The sampled texts (see the module's doc string) as a list of UTF-8 bytes in reading
    order; exactly one of `documents` and `budget` is given."""
    if (documents is None) == (budget is None):
        raise ValueError("give documents or budget")
    draw = random.Random(seed).random
    heap = []        # (-key, position, UTF-8 bytes): the largest key on top
    cut = 1.0        # keys at or above this are out of the sample for good
    held = 0         # charged bytes in the heap
    for position, text in enumerate(texts):
        key = draw()
        if key >= cut:
            continue
        data = text.encode("utf-8", "surrogatepass")
        if documents is not None:
            if len(heap) < documents:
                heapq.heappush(heap, (-key, position, data))
            else:
                heapq.heapreplace(heap, (-key, position, data))
            if len(heap) == documents:
                cut = -heap[0][0]
            continue
        charge = max(len(data), MIN_CHARGE)
        if not data or charge > budget:
            continue
        heapq.heappush(heap, (-key, position, data))
        held += charge
        while held > budget:
            top = heapq.heappop(heap)
            cut, held = -top[0], held - max(len(top[2]), MIN_CHARGE)
    heap.sort(key=lambda entry: entry[1])
    return [entry[2] for entry in heap]


def decoded(sampled):
    """The texts of `sample`'s list, each dropped from the list once handed out."""
    for i, data in enumerate(sampled):
        sampled[i] = None
        yield data.decode("utf-8", "surrogatepass")
