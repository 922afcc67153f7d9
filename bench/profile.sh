#!/usr/bin/env bash
# Profiles the warm-cache single-thread path (FastTokenizer.encode_ids).
#   bench/profile.sh [BUILD_DIR] [PART] [MB]
# 1. valgrind --tool=callgrind, collecting only inside the encode_ids method
#    (the warm-up pass goes through encode_ids_batch and is not counted):
#    instructions per function, exclusive and inclusive.
# 2. perf record with the cpu-clock software event, when perf works here:
#    where the time goes, including cache misses that instruction counts hide.
# Output: build/<dir>/profile/{callgrind.out,callgrind.txt,perf.txt}
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/bench}" && pwd)"
PART="${2:-english}"
MB="${3:-0.3}"
PY="${PYTHON:-$ROOT/.venv/bin/python}"
OUT="$BUILD/profile"
mkdir -p "$OUT"
WORK=("$PY" "$ROOT/bench/profile_encode.py" --build "$BUILD" --part "$PART")

demangle_trim() {
  sed -E 's/std::basic_string_view<char, std::char_traits<char> >/string_view/g; s#/tmp/python-build[^:]*:##; s/ \[\/[^]]*\]//' | cut -c1-190
}

if command -v valgrind >/dev/null; then
  # One worker: the warm-up batch then runs on this thread and fills its own
  # table of cached words, as repeated encode_ids calls would.
  QUILLSTEM_NUM_THREADS=1 valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" \
    "--toggle-collect=quillstem::py::(anonymous namespace)::tok_encode_ids(_object*, _object* const*, long, _object*)" \
    "${WORK[@]}" --mb "$MB" --passes 1 2>"$OUT/callgrind.log"
  {
    echo "== callgrind, $PART, $MB MB, warm cache: exclusive instructions"
    callgrind_annotate --inclusive=no "$OUT/callgrind.out" | grep -E '^ *[0-9,]+ \(' | sed -n 1,30p | demangle_trim
    echo
    echo "== inclusive"
    callgrind_annotate --inclusive=yes "$OUT/callgrind.out" | grep -E '^ *[0-9,]+ \(' | grep -v -E 'libc-start|below main|Py_|_PyEval|PyEval|_PyRun|run_mod|pycore_call|cfunction_call|PyObject_Vectorcall|_PyObject_MakeTpCall|^ *[0-9,]+ \(100.0%\)  ([^q]|$)' | sed -n 1,30p | demangle_trim
  } >"$OUT/callgrind.txt"
  cat "$OUT/callgrind.txt"
fi

if [ -z "${NO_PERF:-}" ] && perf record -q -e cpu-clock -o "$OUT/perf.probe" true >/dev/null 2>&1; then
  rm -f "$OUT/perf.probe"
  # many passes, so that the warm-up and start-up are a small share
  perf record -q -e cpu-clock -F 4000 -o "$OUT/perf.data" "${WORK[@]}" --mb "$MB" --passes 40 2>"$OUT/perf.log"
  {
    echo "== perf cpu-clock samples, $PART, $MB MB x 40 warm passes: by library"
    perf report -i "$OUT/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep "%" | sed -n 1,10p
    echo
    echo "== by function"
    perf report -i "$OUT/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep '%' | sed -n 1,30p | demangle_trim
  } >"$OUT/perf.txt"
  cat "$OUT/perf.txt"
fi
