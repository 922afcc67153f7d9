#!/usr/bin/env python3
"""Assembles the large benchmark corpus from installed Debian packages (see
scripts/bench_large_corpus.sh, which installs them) into documents of
realistic length:

  real running text   man pages in many languages, the Debian Reference
                      (plain text) and the Debian Administrator's Handbook
                      (HTML, 26 languages: Latin, Cyrillic, Greek, Arabic,
                      Persian, CJK, Hangul), the fortune cookies of
                      build/corpus, the iso-codes translations (names in
                      about a hundred languages and scripts);
  word-list sentences sentences of words drawn without replacement from the
                      /usr/share/dict word lists and hunspell dictionaries
                      (Latin, Cyrillic, Greek, Hebrew, Arabic, Devanagari),
                      so that the corpus holds millions of distinct words.

Documents are 4 to 12 KB (8 KB on average); the real text of each source is
packed paragraph by paragraph. Everything is chosen with a fixed seed, so the
same packages give the same corpus. Output in OUT (default build/corpus_large):

  documents-NN.jsonl  one document a line: {"source", "lang", "text"}
  manifest.json       size, documents, distinct words, bytes per source and
                      per script, characters per script

    python scripts/bench_large_corpus.py [--out DIR] [--mb 120] [--real-share 0.6]
"""

from __future__ import annotations

import argparse
import gettext
import glob
import gzip
import html
import json
import os
import random
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 20240917
DOC_MIN, DOC_MAX = 4096, 12288
SHARD_BYTES = 16_000_000

MAN_LANGS = ["C", "de", "fr", "ru", "ja", "zh_CN", "zh_TW", "es", "it", "pl", "uk", "el", "pt_BR", "vi", "tr",
             "cs", "nl", "ro", "hu"]
WORD_LISTS = [  # (language, path); hunspell stems are read up to the affix flags
    ("en", "/usr/share/dict/american-english-insane"),
    ("de", "/usr/share/dict/ngerman"),
    ("fr", "/usr/share/dict/french"),
    ("es", "/usr/share/dict/spanish"),
    ("pt", "/usr/share/dict/portuguese"),
    ("it", "/usr/share/dict/italian"),
    ("nl", "/usr/share/dict/dutch"),
    ("pl", "/usr/share/dict/polish"),
    ("bg", "/usr/share/dict/bulgarian"),
    ("uk", "/usr/share/dict/ukrainian"),
    ("ru", "/usr/share/hunspell/ru_RU.dic"),
    ("el", "/usr/share/hunspell/el_GR.dic"),
    ("he", "/usr/share/hunspell/he_IL.dic"),
    ("ar", "/usr/share/hunspell/ar.dic"),
    ("hi", "/usr/share/hunspell/hi_IN.dic"),
]
SCRIPTS = [
    ("Latin", "A-Za-z\u00c0-\u024f\u1e00-\u1eff"),
    ("Cyrillic", "\u0400-\u052f"),
    ("Greek", "\u0370-\u03ff\u1f00-\u1fff"),
    ("Arabic", "\u0600-\u06ff\u0750-\u077f\ufb50-\ufdff\ufe70-\ufeff"),
    ("Hebrew", "\u0590-\u05ff"),
    ("Devanagari", "\u0900-\u097f"),
    ("Han", "\u3400-\u4dbf\u4e00-\u9fff"),
    ("Kana", "\u3040-\u30ff"),
    ("Hangul", "\uac00-\ud7af\u1100-\u11ff\u3130-\u318f"),
    ("Thai", "\u0e00-\u0e7f"),
]
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def decode(raw: bytes, encoding: str = "utf-8") -> str:
    try:
        return raw.decode(encoding)
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# --------------------------------------------------------------------------
# real running text


_ROFF_ESCAPES = [
    (re.compile(r"\\f(?:\[[^\]]*\]|\(..|.)"), ""),  # font changes
    (re.compile(r"\\s[-+]?\d"), ""),  # size changes
    (re.compile(r"\\\*(?:\[[^\]]*\]|\(..|.)"), ""),  # strings
    (re.compile(r"\\\((?:em|en)"), "\u2014"),
    (re.compile(r"\\\((?:aq|cq)"), "'"),
    (re.compile(r"\\\((?:lq|rq|dq)"), '"'),
    (re.compile(r"\\\(bu"), "\u2022"),
    (re.compile(r"\\\(co"), "\u00a9"),
    (re.compile(r"\\\(..|\\\[[^\]]*\]"), ""),
    (re.compile(r"\\[-]"), "-"),
    (re.compile(r"\\[e\\]"), "\\\\"),
    (re.compile(r"\\[&|^:%cdu]"), ""),
    (re.compile(r"\\ "), " "),
    (re.compile(r"\\."), ""),
]
_ROFF_TEXT_MACROS = re.compile(r"^[.'](?:SH|SS|B|I|BI|BR|IB|IR|RB|RI|SM|SB|TP|IP|Nm|Nd|Sh|Ss|Pp|It|Fl|Ar|Xr)\b\s*")


def roff_to_text(src: str) -> str:
    """Man page source to plain text: macro lines dropped except those that
    carry text, escapes resolved or removed. Not a formatter; the text reads
    as running prose, which is all a tokenizer benchmark needs."""
    out = []
    for line in src.split("\n"):
        if line.startswith(('.\\"', "'\\\"", '.\\\\"')):
            continue
        if line.startswith((".", "'")):
            m = _ROFF_TEXT_MACROS.match(line)
            if not m:
                if line.startswith((".PP", ".P ", ".LP", ".sp", ".SH", ".br")) or line in (".P",):
                    out.append("")
                continue
            line = line[m.end():].replace('"', "")
        for rx, rep in _ROFF_ESCAPES:
            line = rx.sub(rep, line)
        out.append(line)
    return "\n".join(out)


def man_sources() -> list[tuple[str, str, list[str]]]:
    """(source, lang, paragraphs) per man page language."""
    out = []
    for lang in MAN_LANGS:
        base = "/usr/share/man" if lang == "C" else f"/usr/share/man/{lang}"
        files = sorted(glob.glob(f"{base}/man[1-9]*/*.gz"))
        paras = []
        for path in files:
            if os.path.islink(path):
                continue
            try:
                with gzip.open(path, "rb") as f:
                    src = decode(f.read())
            except (OSError, EOFError):
                continue
            if src.lstrip().startswith(".so "):
                continue
            paras.extend(split_paragraphs(roff_to_text(src)))
        if paras:
            out.append(("man", "en" if lang == "C" else lang, paras))
    return out


_HTML_DROP = re.compile(r"<(head|script|style)\b.*?</\1>", re.S | re.I)
_HTML_BLOCK = re.compile(r"</?(?:p|div|li|ul|ol|h[1-6]|br|tr|table|pre|dt|dd|dl|section|title|blockquote)\b[^>]*>",
                         re.I)
_HTML_TAG = re.compile(r"<[^>]+>")


def html_to_text(src: str) -> str:
    src = _HTML_DROP.sub("", src)
    src = _HTML_BLOCK.sub("\n\n", src)
    src = _HTML_TAG.sub("", src)
    return html.unescape(src)


def handbook_sources() -> list[tuple[str, str, list[str]]]:
    out = []
    for d in sorted(glob.glob("/usr/share/doc/debian-handbook/html/*/")):
        lang = os.path.basename(d.rstrip("/"))
        paras = []
        for path in sorted(glob.glob(d + "*.html")):
            with open(path, "rb") as f:
                paras.extend(split_paragraphs(html_to_text(decode(f.read()))))
        if paras:
            out.append(("handbook", lang, paras))
    return out


def reference_sources() -> list[tuple[str, str, list[str]]]:
    out = []
    for path in sorted(glob.glob("/usr/share/debian-reference/debian-reference.*.txt.gz")):
        lang = path.split(".")[-3]
        with gzip.open(path, "rb") as f:
            out.append(("reference", lang, split_paragraphs(decode(f.read()))))
    return out


def fortune_sources(corpus_dir: str) -> list[tuple[str, str, list[str]]]:
    path = os.path.join(corpus_dir, "multilingual.txt")
    with open(path, encoding="utf-8") as f:
        cookies = [c for c in f.read().split("\n%\n") if c.strip()]
    return [("fortune", "mixed", cookies)]


def iso_code_sources() -> list[tuple[str, str, list[str]]]:
    """The iso-codes translations, one group: per language, paragraphs of 40 names."""
    paras = []
    for d in sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/")):
        for path in sorted(glob.glob(d + "iso_*.mo")):
            try:
                with open(path, "rb") as f:
                    cat = gettext.GNUTranslations(f)._catalog  # type: ignore[attr-defined]
            except (OSError, UnicodeDecodeError):
                continue
            names = [v for k, v in sorted(cat.items(), key=lambda kv: str(kv[0])) if k and isinstance(v, str) and v]
            for i in range(0, len(names), 40):
                paras.append("\n".join(names[i:i + 40]))
    return [("iso-codes", "many", paras)] if paras else []


def split_paragraphs(text: str) -> list[str]:
    text = CONTROL.sub("", text.replace("\r\n", "\n").replace("\r", "\n"))
    paras = []
    for p in re.split(r"\n[ \t]*\n+", text):
        p = "\n".join(line.rstrip() for line in p.strip("\n").split("\n"))
        if p.strip():
            paras.append(p)
    return paras


def pack(paragraphs: list[str], rng: random.Random) -> list[str]:
    """Consecutive paragraphs packed into documents of DOC_MIN..DOC_MAX bytes
    (a longer paragraph is cut at line ends)."""
    docs, cur, size = [], [], 0
    target = rng.randint(DOC_MIN, DOC_MAX)
    for p in paragraphs:
        pieces = [p]
        if len(p.encode("utf-8")) > DOC_MAX:
            pieces, chunk = [], []
            for line in p.split("\n"):
                chunk.append(line)
                if sum(len(x.encode("utf-8")) + 1 for x in chunk) > DOC_MIN:
                    pieces.append("\n".join(chunk))
                    chunk = []
            if chunk:
                pieces.append("\n".join(chunk))
        for q in pieces:
            cur.append(q)
            size += len(q.encode("utf-8")) + 2
            if size >= target:
                docs.append("\n\n".join(cur))
                cur, size = [], 0
                target = rng.randint(DOC_MIN, DOC_MAX)
    if cur and size >= DOC_MIN // 4:
        docs.append("\n\n".join(cur))
    return docs


# --------------------------------------------------------------------------
# word-list sentences


def read_word_list(path: str) -> list[str]:
    with open(path, "rb") as f:
        raw = f.read()
    encoding = "utf-8"
    if path.endswith(".dic"):
        aff = path[:-4] + ".aff"
        if os.path.exists(aff):
            with open(aff, "rb") as f:
                m = re.search(rb"^SET\s+(\S+)", f.read(), re.M)
            if m:
                encoding = m.group(1).decode().lower().replace("iso8859", "iso-8859")
    lines = decode(raw, encoding).split("\n")
    if path.endswith(".dic"):
        lines = lines[1:]  # the entry count
    words = []
    for line in lines:
        w = re.split(r"[/\t ]", line.strip(), maxsplit=1)[0]
        if w and not w.startswith("#") and not CONTROL.search(w):
            words.append(w)
    return sorted(set(words))


class WordSource:
    """Words of one list in a shuffled order, each used once before any repeats."""

    def __init__(self, words: list[str], rng: random.Random):
        self.words, self.rng, self.pos = words, rng, 0
        rng.shuffle(self.words)

    def next(self) -> str:
        if self.pos == len(self.words):
            self.rng.shuffle(self.words)
            self.pos = 0
        self.pos += 1
        return self.words[self.pos - 1]


def word_list_document(src: WordSource, rng: random.Random, rtl: bool) -> str:
    target = rng.randint(DOC_MIN, DOC_MAX)
    paras, size = [], 0
    while size < target:
        sentences = []
        for _ in range(rng.randint(3, 7)):
            words = [src.next() for _ in range(rng.randint(4, 16))]
            if not rtl:
                words[0] = words[0][:1].upper() + words[0][1:]
            for i in range(1, len(words) - 1):
                if rng.random() < 0.08:
                    words[i] += ","
            sentences.append(" ".join(words) + rng.choice([".", ".", ".", "?", "!", ";"]))
        para = " ".join(sentences)
        paras.append(para)
        size += len(para.encode("utf-8")) + 2
    return "\n\n".join(paras)


# --------------------------------------------------------------------------


def water_fill(sizes: dict, budget: int) -> dict:
    """Equal shares of `budget`; what a small group cannot use goes to the others."""
    share, left, quota = {}, dict(sizes), budget
    while left:
        each = quota / len(left)
        small = {k: v for k, v in left.items() if v <= each}
        if not small:
            for k in left:
                share[k] = int(each)
            break
        for k, v in small.items():
            share[k] = v
            quota -= v
            del left[k]
    return share


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "corpus_large"))
    ap.add_argument("--fortunes", default=os.path.join(ROOT, "build", "corpus"),
                    help="the fortune corpus directory (scripts/bench_corpus.sh)")
    ap.add_argument("--mb", type=float, default=120.0, help="size of the corpus in MB (at least 100 by default)")
    ap.add_argument("--real-share", type=float, default=0.6, help="at most this share of real running text")
    args = ap.parse_args()
    t0 = time.time()
    rng = random.Random(SEED)
    total = int(args.mb * 1_000_000)

    log("reading real text: man pages, Debian Reference, Debian Handbook, fortunes, iso-codes")
    groups = []
    for reader in (man_sources, reference_sources, handbook_sources, iso_code_sources):
        groups.extend(reader())
    groups.extend(fortune_sources(args.fortunes))
    docs_of = {}
    for source, lang, paras in groups:
        docs = pack(paras, random.Random(f"{SEED}/{source}/{lang}"))
        if docs:
            docs_of[(source, lang)] = docs
    sizes = {k: sum(len(d.encode("utf-8")) for d in v) for k, v in docs_of.items()}
    log(f"  {sum(sizes.values()) / 1e6:.1f} MB of real text in {len(sizes)} groups ({time.time() - t0:.0f} s)")
    share = water_fill(sizes, int(total * args.real_share))
    chosen = []  # (source, lang, text)
    for key in sorted(docs_of):
        docs = docs_of[key]
        random.Random(f"{SEED}/pick/{key}").shuffle(docs)
        used = 0
        for d in docs:
            if used >= share[key]:
                break
            chosen.append((key[0], key[1], d))
            used += len(d.encode("utf-8"))
    real_bytes = sum(len(t.encode("utf-8")) for _, _, t in chosen)

    log("word-list sentences")
    lists = []
    for lang, path in WORD_LISTS:
        if os.path.exists(path):
            words = read_word_list(path)
            if words:
                lists.append((lang, WordSource(words, random.Random(f"{SEED}/words/{lang}"))))
        else:
            log(f"  missing {path}: skipped")
    if not lists:
        sys.exit("no word lists found; run scripts/bench_large_corpus.sh to install them")
    remaining, i = total - real_bytes, 0
    while remaining > 0:
        lang, src = lists[i % len(lists)]
        text = word_list_document(src, rng, rtl=lang in ("he", "ar"))
        chosen.append(("word-list", lang, text))
        remaining -= len(text.encode("utf-8"))
        i += 1

    rng.shuffle(chosen)
    os.makedirs(args.out, exist_ok=True)
    for old in glob.glob(os.path.join(args.out, "documents-*.jsonl")):
        os.remove(old)
    files, shard, size, n_shard = [], None, 0, 0
    by_source, by_lang = {}, {}
    script_rx = [(name, re.compile(f"[{chars}]")) for name, chars in SCRIPTS]
    script_chars = {name: 0 for name, _ in SCRIPTS}
    word_rx = re.compile(r"\w+")
    distinct: set[str] = set()
    total_bytes = 0
    for source, lang, text in chosen:
        if shard is None or size >= SHARD_BYTES:
            if shard:
                shard.close()
            name = f"documents-{n_shard:02d}.jsonl"
            files.append(name)
            shard = open(os.path.join(args.out, name), "w", encoding="utf-8")
            size, n_shard = 0, n_shard + 1
        shard.write(json.dumps({"source": source, "lang": lang, "text": text}, ensure_ascii=False) + "\n")
        b = len(text.encode("utf-8"))
        size += b
        total_bytes += b
        by_source[source] = by_source.get(source, 0) + b
        by_lang[lang] = by_lang.get(lang, 0) + b
        for name, rx in script_rx:
            script_chars[name] += len(rx.findall(text))
        distinct.update(word_rx.findall(text))
    shard.close()
    manifest = {
        "seed": SEED,
        "files": files,
        "bytes": total_bytes,
        "documents": len(chosen),
        "document_bytes": [DOC_MIN, DOC_MAX],
        "distinct_words": len(distinct),
        "distinct_words_note": "distinct maximal runs of letters, digits and underscores (Python re \\w+)",
        "real_text_bytes": real_bytes,
        "bytes_per_source": dict(sorted(by_source.items())),
        "bytes_per_language": dict(sorted(by_lang.items(), key=lambda kv: -kv[1])),
        "characters_per_script": {k: v for k, v in script_chars.items() if v},
        "packages": os.environ.get("QUILLSTEM_CORPUS_PACKAGES", "").split(),
    }
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1, ensure_ascii=False)
    print(f"{args.out}: {total_bytes / 1e6:.1f} MB, {len(chosen)} documents, "
          f"{len(distinct):,} distinct words, {real_bytes / 1e6:.1f} MB real text ({time.time() - t0:.0f} s)")
    print("  scripts: " + ", ".join(f"{k} {v / 1e6:.1f}M chars" for k, v in manifest["characters_per_script"].items()))


if __name__ == "__main__":
    main()
