#!/usr/bin/env bash
# Installs the built wheel into a fresh virtual environment and runs the
# smoke suite (smoke.py) in a private mount namespace where the system's ICU,
# PCRE2 and simdjson libraries are hidden (/dev/null bound over each file),
# as on a machine that never had them. Where mount namespaces are not
# available (no root, a container without the capability) the suite runs
# with the libraries visible and says that the hiding was skipped.
#   tests/wheel/run_smoke.sh [WHEEL]      (default: the one in dist/)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
wheel=${1:-$(ls "$src"/dist/quillstem_core-*manylinux*.whl)}
wheel=$(realpath "$wheel")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
cp "$src/tests/wheel/smoke.py" "$src/tests/data/multilingual.txt" "$work/"

libs=$(find /usr/lib /lib /usr/local/lib -xdev -type f \
        \( -name 'libicu*.so*' -o -name 'libpcre2-*.so*' -o -name 'libsimdjson*.so*' \) 2>/dev/null | sort -u)
cd "$work"
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  # Inside, the binds are made by one process (mount(8) itself needs PCRE2),
  # which then becomes the venv's interpreter.
  unshare -m python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_REC, MS_PRIVATE, MS_BIND = 0x4000, 0x40000, 0x1000
if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
    sys.exit(f"mount --make-rprivate /: {os.strerror(ctypes.get_errno())}")
for path in sys.argv[2:]:
    if libc.mount(b"/dev/null", path.encode(), None, MS_BIND, None) != 0:
        sys.exit(f"bind over {path}: {os.strerror(ctypes.get_errno())}")
os.environ["QUILLSTEM_SMOKE_HIDDEN"] = "1"
os.execv(sys.argv[1], [sys.argv[1], "smoke.py", "multilingual.txt"])
' "$work/venv/bin/python" $libs
else
  echo "wheel smoke: SKIPPED hiding the system libraries: no mount namespace here (needs root and unshare -m)"
  "$work/venv/bin/python" smoke.py multilingual.txt
fi
