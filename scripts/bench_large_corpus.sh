#!/usr/bin/env bash
# Builds the large benchmark corpus (bench/scale.py) in build/corpus_large/ (or
# the directory given as $1) from Debian packages: man pages in eighteen
# languages, the Debian Reference and Administrator's Handbook, iso-codes,
# word lists and hunspell dictionaries, plus the fortune corpus of
# scripts/bench_corpus.sh. Installs the packages with apt-get when they are
# missing (needs root or sudo). Further arguments go to
# scripts/bench_large_corpus.py (for example --mb 200).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/build/corpus_large}"
[ $# -gt 0 ] && shift
PACKAGES=(manpages manpages-de manpages-fr manpages-ru manpages-ja manpages-zh manpages-es manpages-it
          manpages-pl manpages-uk manpages-el manpages-pt-br manpages-vi manpages-tr manpages-cs manpages-nl
          manpages-ro manpages-hu
          debian-reference-en debian-reference-de debian-reference-es debian-reference-fr debian-reference-it
          debian-reference-ja debian-reference-pt debian-reference-zh-cn debian-reference-zh-tw
          debian-reference-id debian-handbook iso-codes
          wamerican-insane wngerman wfrench wspanish wportuguese witalian wdutch wpolish wbulgarian wukrainian
          hunspell-ru hunspell-el hunspell-he hunspell-ar hunspell-hi)

source "$ROOT/scripts/bench_common.sh"
install_missing_packages "${PACKAGES[@]}"

PYTHON="${PYTHON:-python3}"
[ -f "$ROOT/build/corpus/manifest.json" ] || PYTHON="$PYTHON" "$ROOT/scripts/bench_corpus.sh" "$ROOT/build/corpus"
QUILLSTEM_CORPUS_PACKAGES="${PACKAGES[*]}" exec "$PYTHON" "$ROOT/scripts/bench_large_corpus.py" \
  --out "$OUT" --fortunes "$ROOT/build/corpus" "$@"
