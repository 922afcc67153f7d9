#!/usr/bin/env bash
# Retrains the default vocabulary, data/default_vocab.json, from the Debian
# fortune corpus: installs the fortune packages when missing (apt-get, needs
# root or sudo), assembles the corpus into build/corpus/train and runs the
# unigram trainer with fixed parameters. The same packages give a
# byte-identical file, whatever the number of processes.
#
#   scripts/make_vocab.sh [--size N] [--output PATH] [--jobs N]
#
#   --size N       total vocabulary size, reserved tokens included (default 8000)
#   --output PATH  where to write the JSON vocabulary (default data/default_vocab.json)
#   --jobs N       processes for the E-step (default: all available; no effect on the result)
#
# The benchmark's larger vocabulary: scripts/make_vocab.sh --size 32000 --output build/vocab32k.json
#
# Python: $PYTHON, else .venv/bin/python, else python3. With QUILLSTEM_BUILD_DIR
# set, quillstem_core is imported from that CMake build directory instead of
# the installed wheel.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

SIZE=8000
OUTPUT=data/default_vocab.json
JOBS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE="$2"; shift 2 ;;
    --size=*) SIZE="${1#*=}"; shift ;;
    --output|-o) OUTPUT="$2"; shift 2 ;;
    --output=*) OUTPUT="${1#*=}"; shift ;;
    --jobs|-j) JOBS=(--jobs "$2"); shift 2 ;;
    --jobs=*) JOBS=(--jobs "${1#*=}"); shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make_vocab.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -z "${PYTHON:-}" ]; then
  if [ -x .venv/bin/python ]; then PYTHON=.venv/bin/python; else PYTHON=python3; fi
fi
if [ -n "${QUILLSTEM_BUILD_DIR:-}" ]; then
  export PYTHONPATH="$(cd "$QUILLSTEM_BUILD_DIR" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
fi
"$PYTHON" -c "import quillstem_core" 2>/dev/null || {
  echo "make_vocab.sh: quillstem_core is not importable with $PYTHON (run 'make install' or set QUILLSTEM_BUILD_DIR)" >&2
  exit 1
}

CORPUS=build/corpus/train
rm -rf "$CORPUS"
"$PYTHON" examples/fetch_corpus.py --install --budget 400000 --output "$CORPUS"

# Fixed training parameters: changing any of them changes the vocabulary.
"$PYTHON" examples/train_unigram.py "$CORPUS" \
  --size "$SIZE" \
  --seed-size 100000 \
  --max-piece-length 16 \
  --character-coverage 0.9995 \
  --em-iterations 2 \
  --shrink 0.75 \
  "${JOBS[@]}" \
  --output "$OUTPUT"
