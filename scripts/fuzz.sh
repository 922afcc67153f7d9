#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) into
# build/fuzz and runs each of them in turn for a fixed time, one at a time.
# fuzz/fuzz_*.py are Python targets (atheris, fuzz/requirements.txt) that
# drive the extension module: half their time coverage-guided against the
# installed module, half against the AddressSanitizer + UBSan build of it
# (build/asan, GCC's runtimes preloaded; that runtime takes the coverage
# hooks, so that half runs the corpus the first half grew and mutates it
# unguided).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target (default 60)
#   scripts/fuzz.sh --smoke                 10 s per target, for CI
#
# Seeds come from fuzz/corpus/<target>/ (kept in git); what a run discovers
# goes to build/fuzz/corpus/<target>/ and is reused by later runs. A crash,
# leak, timeout or broken invariant leaves its input in build/fuzz/artifacts/
# and makes the script fail. Prints the executions of every target.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz

seconds=60
targets=()
for arg in "$@"; do
  case "$arg" in
    --smoke) seconds=10 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  # every fuzz/fuzz_*.cpp and fuzz/fuzz_*.py is a target
  for f in fuzz/fuzz_*.cpp fuzz/fuzz_*.py; do targets+=("$(basename "${f%.*}")"); done
fi
native=() python=()
for t in "${targets[@]}"; do
  if [ -f "fuzz/$t.py" ]; then python+=("$t"); else native+=("$t"); fi
done

# libstdc++'s <expected> needs clang 16 or newer; Debian ships it as clang-16.
find_clang() {
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    command -v "$c" >/dev/null || continue
    major=$("$c" -dumpversion | cut -d. -f1)
    [ "$major" -ge 16 ] && { echo "$c"; return; }
  done
}
CXX=$(find_clang || true)
if [ -z "$CXX" ]; then
  echo "fuzz.sh: installing clang-16 and its libFuzzer runtime"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  CXX=clang++-16
fi
CC=${CXX/clang++/clang}
# The project's system packages (ICU, PCRE2, simdjson) and cmake/ninja.
make -s venv >/dev/null
CMAKE=$ROOT/.venv/bin/cmake

if [ ${#native[@]} -gt 0 ]; then
  "$CMAKE" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DQUILLSTEM_BUILD_FUZZERS=ON -DQUILLSTEM_BUILD_PYTHON=OFF -DQUILLSTEM_BUILD_TESTS=OFF >/dev/null
  "$CMAKE" --build "$BUILD" -j2 --target "${native[@]}"
fi

PY=$ROOT/.venv/bin/python
ASAN_BUILD=$ROOT/build/asan
if [ ${#python[@]} -gt 0 ]; then
  "$PY" -m pip install -q -r fuzz/requirements.txt
  make -s install >/dev/null  # the installed module, for the guided half
  # The sanitized module, configured as scripts/sanitize.sh does.
  "$CMAKE" -S "$ROOT" -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DPython_EXECUTABLE="$PY" -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" -DQUILLSTEM_SANITIZE=address >/dev/null
  "$CMAKE" --build "$ASAN_BUILD" -j2 --target quillstem_core_ext
fi

mkdir -p "$BUILD/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
results=()
total=0
for t in "${targets[@]}"; do
  corpus=$BUILD/corpus/$t
  seeds=$ROOT/fuzz/corpus/$t
  mkdir -p "$corpus" "$seeds"
  dict=()
  case $t in fuzz_create|fuzz_gguf_export) dict=(-dict="$ROOT/fuzz/json.dict") ;; esac
  log=$BUILD/$t.log
  echo "== $t: ${seconds}s"
  set +e
  if [ -f "fuzz/$t.py" ]; then
    # CPython keeps allocations until exit on purpose: no leak detection.
    opts=(-timeout=30 -rss_limit_mb=4096 -max_len=4096 -detect_leaks=0 -print_final_stats=1
          -artifact_prefix="$BUILD/artifacts/$t-" "$corpus" "$seeds")
    half=$(( (seconds + 1) / 2 ))
    "$PY" "fuzz/$t.py" -max_total_time="$half" "${opts[@]}" >"$log" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
      ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1 \
      QUILLSTEM_SANITIZER=address PYTHONMALLOC=malloc PYTHONPATH="$ASAN_BUILD" \
      LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
        "$PY" "fuzz/$t.py" -max_total_time="$half" -keep_seed=1 "${opts[@]}" >>"$log" 2>&1
      rc=$?
    fi
  else
    "$BUILD/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "${dict[@]}" \
      "$corpus" "$seeds" >"$log" 2>&1
    rc=$?
  fi
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | awk '{s += $1} END {print s + 0}')
  execs=${execs:-0}
  total=$((total + execs))
  if [ $rc -ne 0 ]; then
    status=1
    results+=("$(printf '%-18s %12s  FAILED (rc %d, see %s)' "$t" "$execs" "$rc" "$log")")
    grep -m1 -B12 -A12 -E 'ERROR: |invariant failed|runtime error|Finding' "$log" || tail -20 "$log"
  else
    results+=("$(printf '%-18s %12s  ok' "$t" "$execs")")
  fi
done
echo
printf '%-18s %12s\n' target executions
printf '%s\n' "${results[@]}"
printf '%-18s %12s\n' total "$total"
exit $status
