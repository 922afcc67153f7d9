"""`quillstem-tools export-hf`: a vocabulary as a `tokenizers` / `transformers` tokenizer.

Writes DIR/tokenizer.json (what `tokenizers.Tokenizer.from_file` loads) and
DIR/tokenizer_config.json (what `transformers.AutoTokenizer.from_pretrained(DIR)`
reads besides it: the tokenizer class and the special tokens). Plain JSON:
neither package is needed to write them.

The pipeline written is QuillStem's as far as `tokenizers` can express it: a
Unigram model with the same tokens, scores and ids and byte fallback; NFKC,
Unicode spaces folded to a space, the metaspace escape (U+E000 doubled, a
literal U+2581 written as U+E000 U+E001), spaces to U+2581; a Split with the
full pre-tokenizer pattern (translated to the Oniguruma dialect). Not
expressible there: the snapping of pre-tokens to grapheme-cluster boundaries
(a pre-token that would end inside a cluster, e.g. before a combining mark
that NFKC leaves, is not extended: this matters only where the vocabulary
has a token spanning that boundary), and, for vocabularies without all 256
byte tokens, QuillStem's refusal of a character it cannot spell (tokenizers
gives the unknown id). transformers
registers the special tokens of tokenizer_config.json as added tokens, so
there a literal special token that is not of the <|name|> form (e.g. "<s>")
written inside a text becomes its one id, where QuillStem splits it.
"""
import json
import os
import pathlib
import re

from .errors import ToolError

UNK = "<|unk|>"
METASPACE = "\u2581"
# Spaces other than U+0020 that the normalizer folds into one.
UNICODE_SPACES = "[\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]"
# Special tokens by their spellings, for tokenizer_config.json (the same names
# the GGUF export recognises).
SPECIAL_NAMES = {
    "<|unk|>": "unk_token", "<unk>": "unk_token",
    "<s>": "bos_token", "<|bos|>": "bos_token",
    "</s>": "eos_token", "<|eos|>": "eos_token",
    "<pad>": "pad_token", "<|pad|>": "pad_token",
}

_HERE = pathlib.Path(__file__).resolve().parent
# In the wheel the pattern file sits beside this module; in a checkout it is the core's source.
_PATTERN_FILES = (_HERE / "patterns.txt", _HERE.parents[1] / "src" / "core" / "pretokenize" / "patterns.txt")


def full_alternatives():
    """The full pre-tokenizer pattern's alternatives, in order, from patterns.txt."""
    path = next((p for p in _PATTERN_FILES if p.is_file()), None)
    if path is None:
        raise ToolError("the pre-tokenizer pattern file (patterns.txt) is missing from this installation")
    alternatives = []
    for line in path.read_text(encoding="utf-8").splitlines():
        key, sep, text = line.partition(": ")
        if sep and key == "full":
            alternatives.append(text)
        elif sep and key == "full+" and alternatives:
            alternatives[-1] += text
    return alternatives


def onig_pattern(alternatives):
    """The alternatives joined as (?:a1)|(?:a2)|..., code-point escapes
    (\\uXXXX, \\UXXXXXXXX, \\u{X...}) written as Oniguruma's \\x{...}."""
    def conv(m):
        return "\\x{" + (m.group(1) or m.group(2) or m.group(3)).lstrip("0").lower() + "}"

    escape = re.compile(r"\\U([0-9A-Fa-f]{8})|\\u([0-9A-Fa-f]{4})|\\u\{([0-9A-Fa-f]+)\}")
    return "|".join("(?:" + escape.sub(conv, a) + ")" for a in alternatives)


def read_vocab(path):
    """[token, score, id] entries in id order from a vocabulary file
    ([[token, score(, id)], ...] or {"vocab": [...]}; a missing id is the
    entry's position), or a ToolError that says what is wrong."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        raise ToolError(f"cannot read {path}: No such file") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise ToolError(f"bad vocabulary {path}: {e}") from None
    if isinstance(data, dict):
        data = data.get("vocab")
    if not isinstance(data, list) or not data:
        raise ToolError(f"bad vocabulary {path}: not a non-empty list of [token, score, id] entries")
    entries = []
    for i, e in enumerate(data):
        ok = (isinstance(e, list) and len(e) in (2, 3) and isinstance(e[0], str) and e[0]
              and isinstance(e[1], (int, float)) and not isinstance(e[1], bool)
              and (len(e) == 2 or (isinstance(e[2], int) and not isinstance(e[2], bool))))
        if not ok:
            raise ToolError(f"bad vocabulary {path}: entry {i} is not [token, score, id]: {str(e)[:80]}")
        entries.append((e[0], float(e[1]), e[2] if len(e) == 3 else i))
    entries.sort(key=lambda e: e[2])
    if [e[2] for e in entries] != list(range(len(entries))):
        raise ToolError(f"bad vocabulary {path}: the ids are not exactly 0..{len(entries) - 1}")
    seen = set()
    for token, _, token_id in entries:
        if token in seen:
            raise ToolError(f"bad vocabulary {path}: token {token!r} appears twice (id {token_id}); "
                            "a tokenizers Unigram model holds each token once")
        seen.add(token)
    return entries


def tokenizer_json(entries):
    """The tokenizer.json document for `entries` (id order)."""
    unk_id = next((i for t, _, i in reversed(entries) if t == UNK), None)

    def replace(pattern, content, regex=False):
        return {"type": "Replace", "pattern": {"Regex" if regex else "String": pattern}, "content": content}

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        # No added tokens: QuillStem matches special tokens only as the pre-tokenizer and the
        # model find them, so a literal "<s>" in a text stays three pieces in tokenizers too.
        "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"},
            replace(UNICODE_SPACES, " ", regex=True),
            replace("\ue000", "\ue000\ue000"),
            replace(METASPACE, "\ue000\ue001"),
            replace(" ", METASPACE),
        ]},
        "pre_tokenizer": {"type": "Split", "pattern": {"Regex": onig_pattern(full_alternatives())},
                          "behavior": "Isolated", "invert": False},
        "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            replace(METASPACE, " "),
            {"type": "ByteFallback"},
            {"type": "Fuse"},
            # the escapes undone on the joined text
            replace("\ue000\ue001", METASPACE),
            replace("\ue000\ue000", "\ue000"),
        ]},
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": [[t, s] for t, s, _ in entries],
                  "byte_fallback": True},
    }


def tokenizer_config(entries):
    """tokenizer_config.json: the class transformers builds and the special tokens."""
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "clean_up_tokenization_spaces": False,
              "model_max_length": 1 << 30}
    for token, _, _ in entries:
        config.setdefault(SPECIAL_NAMES.get(token, ""), token)
    config.pop("", None)
    return config


def _write_pair(directory, files):
    """Writes {name: bytes} into `directory` so that the files are either all
    new or all as they were: each goes to a temporary name first; an old file
    is kept under a second name until every new one is in place."""
    directory.mkdir(parents=True, exist_ok=True)
    tag = f".tmp{os.getpid()}"
    staged, kept, placed = [], [], []
    try:
        for name, data in files.items():
            tmp = directory / (name + tag)
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            staged.append((tmp, directory / name))
        for tmp, final in staged:
            if final.exists():
                backup = final.with_name(final.name + tag + ".old")
                os.link(final, backup)
                kept.append((backup, final))
        for tmp, final in staged:
            os.replace(tmp, final)
            placed.append(final)
    except OSError as e:
        for final in placed:  # put the old pair back
            backup = next((b for b, f in kept if f == final), None)
            if backup is not None:
                os.replace(backup, final)
            else:
                final.unlink(missing_ok=True)
        for tmp, _ in staged:
            tmp.unlink(missing_ok=True)
        for backup, _ in kept:
            backup.unlink(missing_ok=True)
        raise ToolError(f"cannot write {directory}: {e.strerror or e}") from None
    for backup, _ in kept:
        backup.unlink(missing_ok=True)


def export_hf(vocab, out_dir):
    """Writes OUT_DIR/tokenizer.json and tokenizer_config.json for the vocabulary file; returns the token count."""
    directory = pathlib.Path(out_dir)
    if directory.exists() and not directory.is_dir():
        raise ToolError(f"cannot write {out_dir}: not a directory")
    source = pathlib.Path(vocab).resolve()
    if source.parent == directory.resolve() and source.name in ("tokenizer.json", "tokenizer_config.json"):
        raise ToolError(f"the output would overwrite the vocabulary {vocab}; choose another directory")
    entries = read_vocab(vocab)

    def dump(doc):
        return (json.dumps(doc, ensure_ascii=False, indent=2) + "\n").encode("utf-8")

    _write_pair(directory, {"tokenizer.json": dump(tokenizer_json(entries)),
                            "tokenizer_config.json": dump(tokenizer_config(entries))})
    return len(entries)
