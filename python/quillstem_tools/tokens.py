"""`open_tokens`: a single pair or a sharded output as one sequence of documents."""
import bisect
import os

from .formats import FORMATS, open_shard
from .manifest import MANIFEST, load_manifest, sha256_of_file
from .tokfile import load_tokens


class Tokens:
    """The documents of token files in input order. ``len(t)``; ``t[i]`` (negative i too) is
    document i's ids as a numpy view of its memory-mapped shard (no copy; parquet shards are
    read into memory when first touched); ``t[a:b:c]`` is a list of such views, one per
    document, whichever shards they come from. A shard is opened (and checked, see
    load_tokens) when one of its documents is first asked for."""

    def __init__(self, prefix, fmt, shards, counts, manifest=None):
        self.prefix, self.format, self.manifest = str(prefix), fmt, manifest
        self._names = shards
        self._starts = [0]
        for c in counts:
            self._starts.append(self._starts[-1] + c)
        self._open = {}

    def __len__(self):
        return self._starts[-1]

    def __getitem__(self, key):
        if isinstance(key, slice):
            return [self[i] for i in range(*key.indices(len(self)))]
        i = int(key)
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"document {key} of {n}")
        s = bisect.bisect_right(self._starts, i) - 1
        ids, offsets = self._shard(s)
        j = i - self._starts[s]
        return ids[int(offsets[j]):int(offsets[j + 1])]

    def _shard(self, s):
        if s not in self._open:
            if self.format == "parquet":  # decoded into memory: keep only the latest
                self._open = {}
            ids, offsets = open_shard(self.format, self._names[s])
            expected = self._starts[s + 1] - self._starts[s]
            if len(offsets) - 1 != expected:
                raise ValueError(f"{self._names[s]}: {len(offsets) - 1} documents, the manifest says {expected}")
            self._open[s] = ids, offsets
        return self._open[s]


def open_tokens(prefix, vocab=None):
    """The token files at PREFIX as a `Tokens` sequence of documents: the shards that
    PREFIX.manifest.json lists (any format of `quillstem-tools encode --format`), or the single
    pair PREFIX.bin/PREFIX.idx. With `vocab` (a vocabulary file), a ValueError when its SHA-256
    is not the one the manifest records (a single pair records none: nothing to check)."""
    prefix = str(prefix)
    manifest = load_manifest(prefix)
    if manifest is None:
        ids, offsets = load_tokens(prefix)
        t = Tokens(prefix, "quillstem", [prefix], [len(offsets) - 1])
        t._open[0] = ids, offsets
        return t
    fmt = manifest.get("format")
    if fmt not in FORMATS:
        raise ValueError(f"{prefix}{MANIFEST}: unknown format {fmt!r}")
    if vocab is not None:
        have, want = sha256_of_file(vocab), manifest["vocab"]["sha256"]
        if have != want:
            raise ValueError(f"{vocab} is not the vocabulary {prefix} was encoded with (SHA-256 {have[:12]}…, "
                             f"the manifest records {want[:12]}…)")
    directory = os.path.dirname(prefix)
    names, counts = [], []
    for entry in manifest["shards"]:
        first = entry["files"][0]["name"]
        names.append(os.path.join(directory, first[:first.rindex(".")]))
        counts.append(int(entry["documents"]))
    return Tokens(prefix, fmt, names, counts, manifest)

