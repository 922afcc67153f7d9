"""The manifest of a sharded run (PREFIX.manifest.json) and its journal (PREFIX.journal).

The journal is what a run has finished so far: its first line the job (inputs,
options, vocabulary, tool version), then one line per shard as each is renamed
into place, each line flushed to disk. --resume reads it (or the manifest of a
finished run) to know which shards it may keep. The manifest is the journal's
content as one JSON document, written last under a temporary name and renamed,
so it never describes a shard that is not complete on disk; the journal then goes.
"""
import hashlib
import json
import os
import re

from .errors import ToolError

MANIFEST = ".manifest.json"
JOURNAL = ".journal"
_CHUNK = 1 << 22
_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
          "k": 1 << 10, "kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30, "tib": 1 << 40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*")


def parse_size(text):
    """Bytes from "512MB", "1GiB", "1.5GB" or "1000"; a ToolError that shows the forms otherwise."""
    m = _SIZE.fullmatch(str(text))
    unit = m and _UNITS.get(m.group(2).lower())
    if not m or unit is None or int(float(m.group(1)) * unit) <= 0:
        raise ToolError(f"--shard-size {text!r} is not a positive size (e.g. 512MB, 1GiB or a number of bytes)")
    return int(float(m.group(1)) * unit)


def sha256_of_file(path):
    h = hashlib.sha256()
    buf = bytearray(_CHUNK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.hexdigest()


def file_entry(path):
    """A finished output file as the manifest lists it: its name beside the manifest, size and SHA-256."""
    return {"name": os.path.basename(path), "bytes": os.path.getsize(path), "sha256": sha256_of_file(path)}


def file_matches(directory, entry):
    path = os.path.join(directory, entry["name"])
    try:
        return os.path.getsize(path) == entry["bytes"] and sha256_of_file(path) == entry["sha256"]
    except OSError:
        return False


def describe_job(sources, vocab, options, version):
    """What decides a run's output: a resumed run must match it exactly."""
    inputs = []
    for s in sources:
        st = os.stat(s.path) if s.path != "-" else None
        inputs.append({"path": s.path, "bytes": st.st_size if st else None,
                       "mtime_ns": st.st_mtime_ns if st else None})
    return {"inputs": inputs,
            "vocab": {"path": str(vocab), "bytes": os.path.getsize(vocab), "sha256": sha256_of_file(vocab)},
            "options": dict(options), "tool_version": version}


def job_difference(old, new):
    """The first way the earlier job differs from this one, in words; None when they are the same."""
    old_paths = [i["path"] for i in old["inputs"]]
    new_paths = [i["path"] for i in new["inputs"]]
    if old_paths != new_paths:
        gone = [p for p in old_paths if p not in new_paths]
        added = [p for p in new_paths if p not in old_paths]
        if gone or added:
            parts = ([f"no longer reads {', '.join(gone[:3])}"] if gone else []) + \
                    ([f"now also reads {', '.join(added[:3])}"] if added else [])
            return "the input list differs: it " + " and ".join(parts)
        return "the inputs are in another order"
    for a, b in zip(old["inputs"], new["inputs"]):
        if a != b:
            return f"input {a['path']} changed since (size or modification time)"
    if old["vocab"]["sha256"] != new["vocab"]["sha256"]:
        return f"the vocabulary differs (SHA-256 {old['vocab']['sha256'][:12]}… then, " \
               f"{new['vocab']['sha256'][:12]}… now)"
    for key in sorted(set(old["options"]) | set(new["options"])):
        a, b = old["options"].get(key), new["options"].get(key)
        if a != b:
            return f"option {key} was {a!r}, now {b!r}"
    if old.get("tool_version") != new.get("tool_version"):
        return f"the tool version was {old.get('tool_version')}, now {new.get('tool_version')}"
    return None


def read_previous(prefix):
    """(job, shard entries) of the earlier run at PREFIX: its manifest when it finished, else its
    journal; None when there is neither. A damaged journal's last line (cut by a kill) is ignored."""
    try:
        with open(prefix + MANIFEST, encoding="utf-8") as f:
            m = json.load(f)
        return m["job"], m["shards"]
    except FileNotFoundError:
        pass
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise ToolError(f"cannot resume: {prefix}{MANIFEST} is damaged ({e}); choose another --output") from None
    try:
        with open(prefix + JOURNAL, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ToolError(f"cannot read {prefix}{JOURNAL}: {e.strerror or e}") from None
    records = []
    for line in lines:
        try:
            records.append(json.loads(line))
        except ValueError:
            break  # the end of the journal: a cut line, or the final empty one
    if not records or "job" not in records[0]:
        return None
    return records[0]["job"], [r for r in records[1:] if isinstance(r, dict) and "index" in r]


class Journal:
    """PREFIX.journal, rewritten at the start of a run with the job and the shards kept, then appended to."""

    def __init__(self, prefix, job, kept):
        self.path = prefix + JOURNAL
        temp = f"{self.path}.tmp{os.getpid()}"
        try:
            with open(temp, "w", encoding="utf-8") as f:
                for record in [{"job": job}] + list(kept):
                    f.write(json.dumps(record) + "\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, self.path)
            self.f = open(self.path, "a", encoding="utf-8")
        except OSError as e:
            _unlink(temp)
            raise ToolError(f"cannot write {self.path}: {e.strerror or e}") from None

    def add(self, entry):
        try:
            self.f.write(json.dumps(entry) + "\n")
            self.f.flush()
            os.fsync(self.f.fileno())
        except OSError as e:
            raise ToolError(f"cannot write {self.path}: {e.strerror or e}") from None

    def close(self):
        self.f.close()

    def remove(self):
        self.close()
        _unlink(self.path)


def write_manifest(prefix, manifest):
    path = prefix + MANIFEST
    temp = f"{path}.tmp{os.getpid()}"
    try:
        with open(temp, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except OSError as e:
        _unlink(temp)
        raise ToolError(f"cannot write {path}: {e.strerror or e}") from None


def load_manifest(prefix):
    """The manifest at PREFIX as a dict, or None when PREFIX has none."""
    try:
        with open(str(prefix) + MANIFEST, encoding="utf-8") as f:
            m = json.load(f)
    except FileNotFoundError:
        return None
    if not isinstance(m, dict) or not isinstance(m.get("shards"), list):
        raise ValueError(f"{prefix}{MANIFEST}: not a token manifest")
    return m


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass
