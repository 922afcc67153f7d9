#!/usr/bin/env bash
# Assembles the benchmark corpus from Debian's fortune-cookie packages into
# build/corpus/ (or the directory given as $1):
#   english.txt       the English cookies
#   multilingual.txt  every cookie of every language, shuffled with a fixed seed
#   cjk.txt           the Chinese and Japanese cookies
#   manifest.json     sizes, record counts and the languages per file
# Records are separated by a line holding a single "%", as in fortune files.
# Installs the packages with apt-get when they are missing (needs root or sudo).
set -euo pipefail

OUT="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/corpus}"
PACKAGES=(fortunes fortunes-min fortunes-bofh-excuses fortunes-debian-hints
          fortunes-de fortunes-es fortunes-it fortunes-ru fortunes-zh fortunes-pl
          fortunes-bg fortunes-cs fortunes-br fortunes-mario fortunes-eo fortunes-ga)

source "$(dirname "$0")/bench_common.sh"
install_missing_packages "${PACKAGES[@]}"

mkdir -p "$OUT"
PYTHON="${PYTHON:-python3}"
"$PYTHON" - "$OUT" "${PACKAGES[@]}" <<'EOF'
import json, os, random, re, subprocess, sys

out, packages = sys.argv[1], sys.argv[2:]
ansi = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# The language of a package; fortunes-debian-hints ships one file per language.
lang_of_package = {
    "fortunes": "en", "fortunes-min": "en", "fortunes-bofh-excuses": "en",
    "fortunes-de": "de", "fortunes-es": "es", "fortunes-it": "it", "fortunes-ru": "ru",
    "fortunes-zh": "zh", "fortunes-pl": "pl", "fortunes-bg": "bg", "fortunes-cs": "cs",
    "fortunes-br": "pt", "fortunes-mario": "pt", "fortunes-eo": "eo", "fortunes-ga": "ga",
}
hint_lang = {"zh_CN": "zh", "zh_TW": "zh", "ja": "ja"}

records = {}  # lang -> list of cookies, in package/file order
seen_files = set()
for pkg in packages:
    files = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True).stdout.split()
    for path in sorted(files):
        if not path.startswith("/usr/share/games/") or path.endswith(".dat"):
            continue
        if os.path.islink(path) or not os.path.isfile(path) or "/off/" in path:
            continue
        real = os.path.realpath(path)
        if real in seen_files:
            continue
        seen_files.add(real)
        if pkg == "fortunes-debian-hints":
            lang = hint_lang.get(os.path.basename(os.path.dirname(path)), None)
            if lang is None:
                parent = os.path.basename(os.path.dirname(path))
                lang = "en" if parent == "fortunes" else parent
        else:
            lang = lang_of_package[pkg]
        with open(path, "rb") as f:
            raw = f.read()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = raw.decode("latin-1")
        text = ansi.sub("", text).replace("\r\n", "\n").replace("\r", "\n")
        for cookie in re.split(r"\n%\n", text):
            cookie = cookie.strip("%\n")
            if cookie.strip():
                records.setdefault(lang, []).append(cookie)

def write(name, cookies, langs):
    data = "".join(c + "\n%\n" for c in cookies)
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        f.write(data)
    return {"file": name, "records": len(cookies), "bytes": len(data.encode("utf-8")), "languages": langs}

cjk_langs = ["zh", "ja"]
mixed = [c for lang in sorted(records) for c in records[lang]]
random.Random(20240601).shuffle(mixed)
manifest = {
    "english": write("english.txt", records.get("en", []), ["en"]),
    "multilingual": write("multilingual.txt", mixed, sorted(records)),
    "cjk": write("cjk.txt", [c for l in cjk_langs for c in records.get(l, [])], cjk_langs),
    "bytes_per_language": {l: sum(len(c.encode("utf-8")) + 3 for c in v) for l, v in sorted(records.items())},
}
with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=1)
for key in ("english", "multilingual", "cjk"):
    m = manifest[key]
    print(f"{m['file']:18} {m['bytes'] / 1e6:7.2f} MB {m['records']:7d} records")
total = manifest["multilingual"]["bytes"]
if total < 10_000_000:
    sys.exit(f"corpus has only {total} bytes; fewer than 10 MB")
EOF
