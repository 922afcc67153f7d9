#!/usr/bin/env bash
# `make bench`: the encoding benchmark against peer tokenizers, on this machine.
#   1. the fortune corpus in build/corpus (scripts/bench_corpus.sh installs the packages),
#   2. the peers and chart tools of bench/requirements.txt into .venv,
#   3. a Release build of the module, libquillstem.so and nothing else in build/bench,
#   4. bench/run.py, which prints the tables and writes bench/RESULTS.md and bench/results.png.
# Arguments are passed to bench/run.py (for example --mb 1 --reps 3 --skip adversarial).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PY="$ROOT/.venv/bin/python"

[ -f build/corpus/manifest.json ] || PYTHON="$PY" scripts/bench_corpus.sh build/corpus
"$PY" -m pip install -q -r bench/requirements.txt

source scripts/bench_common.sh
build_bench_module "$ROOT"

exec "$PY" bench/run.py --build build/bench "$@"
