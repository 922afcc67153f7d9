#!/usr/bin/env bash
# Sanitizer runs of the whole tree with GCC's runtimes.
#
#   scripts/sanitize.sh          everything below
#   scripts/sanitize.sh --ci     the subset CI runs (see "ci" below)
#   scripts/sanitize.sh --asan   only the AddressSanitizer + UBSan part
#   scripts/sanitize.sh --tsan   only the ThreadSanitizer part
#
# AddressSanitizer + UndefinedBehaviorSanitizer (build/asan): the core,
# libquillstem and the extension module; runs the C++ suite and the C example
# with leak detection on, then the Python suite with the runtimes preloaded
# into the interpreter (leak detection off there: CPython keeps its own
# allocations alive until exit on purpose).
# ThreadSanitizer (build/tsan): the worker pool, concurrent quillstem_encode
# on one handle, the segmentation cache under contention, and the Python
# tests of parallel batches and threads.
#
# ci: the same builds and the same C++, C and TSan runs; of the Python suite
# under ASan only the tests that reach native code through many paths at once
# (stress, parallel, flat interface, tokenizer, pipeline batches); the rest of
# the Python suite is pure argument checking and runs unsanitized in make test.
#
# Any sanitizer report fails the run (halt_on_error / exitcode). Exit status 0
# means zero reports.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

mode=full
parts="asan tsan"
for arg in "$@"; do
  case "$arg" in
    --ci) mode=ci ;;
    --asan) parts=asan ;;
    --tsan) parts=tsan ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "sanitize.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

# GCC's sanitizer runtimes come with g++ (libgcc-12-dev depends on them), but
# a trimmed image may lack them: install what is missing.
need=()
for p in g++ libasan8 libubsan1 libtsan2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "sanitize.sh: installing ${need[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The project's own system packages and the virtual environment.
make -s venv >/dev/null

PY=$ROOT/.venv/bin/python
CMAKE=$ROOT/.venv/bin/cmake
NINJA=$ROOT/.venv/bin/ninja
CXX=${CXX:-g++}
runtime() { "$CXX" -print-file-name="$1"; }

configure_and_build() {  # dir sanitizer
  "$CMAKE" -S "$ROOT" -B "$ROOT/build/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CXX" -DPython_EXECUTABLE="$PY" -DCMAKE_MAKE_PROGRAM="$NINJA" \
    -DQUILLSTEM_SANITIZE="$2" >/dev/null
  "$CMAKE" --build "$ROOT/build/$1" -j2
}

section() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
SECONDS=0

# Tests that drive native code from many threads or through every entry
# point; the focused Python subset under ASan.
PY_FOCUS=(tests/python/test_stress.py tests/python/test_parallel.py tests/python/test_c_abi.py
          tests/python/test_tokenizer.py tests/python/test_batch_input.py tests/python/test_decode.py
          tests/python/test_ids_buffer.py tests/python/test_offsets.py tests/python/test_tokenizer_vocab.py
          tests/python/test_decode_ids.py tests/python/test_reentrancy.py)

# The tests that fork while other threads keep allocating (see run_asan).
FORK_WHILE_BUSY_CPP=Concurrency.ForkWhileCacheIsBusy
FORK_WHILE_BUSY_PY=test_fork_while_other_threads_run_parallel_batches
# The tests that fork a process whose pool has threads; under ASan a child
# of such a process has been seen to hang in the runtime's allocator lock
# (once in a full run; 15 runs of the test alone passed), so ASan leaves them to
# the unsanitized and TSan runs, whose fork handling holds.
FORK_WITH_POOL_PY="test_fork_after_parallel_work or (test_multiprocessing_after_parallel_work and fork)"

run_asan() {
  section "ASan+UBSan build"
  configure_and_build asan address
  local b=$ROOT/build/asan
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  local common=abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1

  section "ASan: C++ suite"
  # Forking while other threads allocate is left to the unsanitized suites:
  # a child may inherit the sanitizer allocator's own lock held by a thread
  # that no longer exists there, and hang in the runtime, not in our code.
  ASAN_OPTIONS=$common:detect_leaks=1 "$b/quillstem_cpp_tests" --gtest_brief=1 \
    --gtest_filter="-$FORK_WHILE_BUSY_CPP"

  section "ASan: C example"
  ASAN_OPTIONS=$common:detect_leaks=1 "$b/quillstem_example" "$ROOT/tests/data/c_abi_vocab.json" >/dev/null
  echo "quillstem_example: ok"

  section "ASan: Python suite"
  local files=(tests/python)
  [ "$mode" = ci ] && files=("${PY_FOCUS[@]}")
  # The interpreter is not instrumented: the runtimes must come first in the
  # process. PYTHONMALLOC=malloc sends Python objects through ASan too.
  # QUILLSTEM_SANITIZER tells the tests that assert on resident memory
  # (which the sanitizer's quarantine and shadow memory inflate) to skip that.
  QUILLSTEM_SANITIZER=address LD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so)" \
  ASAN_OPTIONS=$common:detect_leaks=0 PYTHONMALLOC=malloc \
  QUILLSTEM_BUILD_DIR=$b QUILLSTEM_LIB=$b/libquillstem.so \
    "$PY" -m pytest -q -p no:cacheprovider "${files[@]}" -k "not $FORK_WHILE_BUSY_PY and not ($FORK_WITH_POOL_PY)"
  unset UBSAN_OPTIONS
}

run_tsan() {
  section "TSan build"
  configure_and_build tsan thread
  local b=$ROOT/build/tsan
  # die_after_fork=0: the fork tests start threads in a child of a threaded
  # parent on purpose (the pool must come back there).
  local opts="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:report_signal_unsafe=0"
  opts+=":suppressions=$ROOT/scripts/tsan.supp"

  section "TSan: C++ concurrency tests"
  TSAN_OPTIONS=$opts "$b/quillstem_cpp_tests" --gtest_brief=1 \
    --gtest_filter="WorkerPool.*:Concurrency.*:CAbiEncode.Concurrent*:*Thread*:-$FORK_WHILE_BUSY_CPP"

  section "TSan: Python threads and parallel batches"
  QUILLSTEM_SANITIZER=thread LD_PRELOAD="$(runtime libtsan.so)" TSAN_OPTIONS=$opts \
  QUILLSTEM_BUILD_DIR=$b QUILLSTEM_LIB=$b/libquillstem.so \
    "$PY" -m pytest -q -p no:cacheprovider tests/python/test_parallel.py tests/python/test_stress.py \
      -k "not spawn and not tens_of_megabytes and not $FORK_WHILE_BUSY_PY"
}

for p in $parts; do "run_$p"; done
printf '\nsanitize.sh (%s): no sanitizer reports, %d s\n' "$mode" "$SECONDS"
