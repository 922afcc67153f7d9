#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) into
# build/fuzz and runs each of them in turn for a fixed time, one at a time.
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
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  # every fuzz/fuzz_*.cpp is a target
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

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

"$CMAKE" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
  -DQUILLSTEM_BUILD_FUZZERS=ON -DQUILLSTEM_BUILD_PYTHON=OFF -DQUILLSTEM_BUILD_TESTS=OFF >/dev/null
"$CMAKE" --build "$BUILD" -j2 --target "${targets[@]}"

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
  "$BUILD/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "${dict[@]}" \
    "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  execs=${execs:-0}
  total=$((total + execs))
  if [ $rc -ne 0 ]; then
    status=1
    results+=("$(printf '%-18s %12s  FAILED (rc %d, see %s)' "$t" "$execs" "$rc" "$log")")
    grep -m1 -A12 -E 'ERROR: |invariant failed|runtime error' "$log" || tail -20 "$log"
  else
    results+=("$(printf '%-18s %12s  ok' "$t" "$execs")")
  fi
done
echo
printf '%-18s %12s\n' target executions
printf '%s\n' "${results[@]}"
printf '%-18s %12s\n' total "$total"
exit $status
