#!/usr/bin/env bash
# Memcheck over the C example: no invalid access, no use of uninitialised
# memory, nothing definitely, indirectly or possibly lost. "Still reachable"
# blocks are the process-lifetime singletons (the two compiled pre-tokenizer
# patterns and ICU's normalization data), built once and never freed by
# design; they are listed but are not errors.
#
#   scripts/valgrind.sh [BUILD_DIR]    default build/dev (what `make dev` builds)
#
# The build directory must hold an unsanitized build of quillstem_example
# (valgrind and the sanitizers do not mix). Installs valgrind when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: installing valgrind"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq valgrind >/dev/null
fi
if [ ! -x "$BUILD/quillstem_example" ]; then
  echo "valgrind.sh: $BUILD/quillstem_example not built (run make dev)" >&2
  exit 2
fi

log=$BUILD/valgrind.log
# PCRE2 compiles the pre-tokenizer patterns to machine code at run time:
# --smc-check keeps valgrind's translations in step with it.
status=0
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --smc-check=all-non-file \
  --log-file="$log" "$BUILD/quillstem_example" tests/data/c_abi_vocab.json >/dev/null || status=$?
grep -E 'ERROR SUMMARY|definitely|indirectly|possibly|still reachable|All heap blocks' "$log" | sed 's/^==[0-9]*== //'
if [ $status -ne 0 ]; then
  echo "valgrind.sh: memcheck found errors or leaks (exit $status), see $log" >&2
  exit 1
fi
echo "valgrind.sh: clean"
