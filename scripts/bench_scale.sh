#!/usr/bin/env bash
# `make bench-scale`: encoding at scale against peer tokenizers, on this machine.
#   1. the fortune corpus (scripts/bench_corpus.sh) and the large corpus
#      (scripts/bench_large_corpus.sh), each built once and installing its packages,
#   2. the peers of bench/requirements.txt into .venv,
#   3. a Release build of the module and libquillstem.so in build/bench,
#   4. bench/scale.py, which trains each tokenizer's model on the corpus once (cached in
#      build/scale), prints the tables and the memory-bound check and writes
#      bench/SCALE_RESULTS.md.
# Arguments are passed to bench/scale.py (--quick for the short form, or for example
# --mb 20 --fortune-mb 5).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PY="$ROOT/.venv/bin/python"

[ -f build/corpus/manifest.json ] || PYTHON="$PY" scripts/bench_corpus.sh build/corpus
[ -f build/corpus_large/manifest.json ] || PYTHON="$PY" scripts/bench_large_corpus.sh build/corpus_large
"$PY" -m pip install -q -r bench/requirements.txt

source scripts/bench_common.sh
build_bench_module "$ROOT"

exec "$PY" bench/scale.py --build build/bench "$@"
