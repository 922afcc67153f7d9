#!/usr/bin/env python3
"""Assemble the multilingual training corpus from Debian's fortune packages.

    python3 examples/fetch_corpus.py [--install] [--output build/corpus/train]

Each package contributes one file OUTPUT/<package>.txt: its fortunes with the
"%" separators removed (one blank line between fortunes), terminal colour
escapes stripped, duplicate files (the plain and ".u8" copies) read once and
the offensive sections left out. A package larger than --budget bytes is
thinned evenly by keeping every k-th fortune, so the corpus stays small enough
to train on in a few minutes. Everything is read in sorted order: the same
packages always give the same corpus.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys

PACKAGES = [
    "fortunes",      # English
    "fortunes-de",
    "fortunes-es",
    "fortunes-it",
    "fortunes-ru",
    "fortunes-zh",
    "fortunes-pl",
    "fortunes-bg",
    "fortunes-cs",
    "fortunes-br",   # Portuguese
    "fortunes-eo",
    "fortunes-ga",
]

FORTUNE_ROOT = "/usr/share/games/fortunes"
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# Controls other than tab and line feed carry no text.
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def missing_packages():
    missing = []
    for pkg in PACKAGES:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
        if r.returncode != 0 or "install ok installed" not in r.stdout:
            missing.append(pkg)
    return missing


def install(packages):
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages],
                   check=True, env=env)


def package_files(pkg):
    out = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True).stdout
    files = []
    for path in out.splitlines():
        if not path.startswith(FORTUNE_ROOT + "/") or path.endswith(".dat"):
            continue
        if "/off/" in path[len(FORTUNE_ROOT):]:
            continue
        if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) == 0:
            continue
        files.append(path)
    return sorted(files)


def read_fortunes(path):
    raw = open(path, "rb").read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = raw.decode("latin-1")  # the few legacy 8-bit files
    text = CONTROLS.sub("", ANSI_ESCAPE.sub("", text.replace("\r\n", "\n")))
    fortunes, current = [], []
    for line in text.split("\n"):
        if line.strip() == "%":
            if current:
                fortunes.append("\n".join(current).strip("\n"))
            current = []
        else:
            current.append(line.rstrip())
    if any(current):
        fortunes.append("\n".join(current).strip("\n"))
    return [f for f in fortunes if f.strip()]


def assemble(pkg, budget, seen):
    fortunes = []
    for path in package_files(pkg):
        digest = hashlib.sha256(open(path, "rb").read()).digest()
        if digest in seen:
            continue
        seen.add(digest)
        fortunes.extend(read_fortunes(path))
    total = sum(len(f.encode()) + 2 for f in fortunes)
    step = max(1, -(-total // budget)) if budget > 0 else 1
    return fortunes[::step], len(fortunes)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--output", default="build/corpus/train", help="directory for the corpus files")
    ap.add_argument("--budget", type=int, default=400_000, help="bytes per package at most (0: no limit)")
    ap.add_argument("--install", action="store_true", help="apt-get install the packages that are missing")
    args = ap.parse_args(argv)

    missing = missing_packages()
    if missing and args.install:
        install(missing)
        missing = missing_packages()
    if missing:
        print("missing packages: " + " ".join(missing), file=sys.stderr)
        print("install them with: apt-get install " + " ".join(missing) + "  (or rerun with --install)",
              file=sys.stderr)
        return 1

    os.makedirs(args.output, exist_ok=True)
    seen = set()
    for pkg in PACKAGES:
        kept, found = assemble(pkg, args.budget, seen)
        dest = os.path.join(args.output, pkg + ".txt")
        with open(dest, "w", encoding="utf-8", newline="\n") as f:
            f.write("\n\n".join(kept) + "\n")
        print(f"{pkg:14} {len(kept):6} of {found:6} fortunes -> {dest}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
