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
  # Inside: only the venv's interpreter runs (grep and friends may need PCRE2).
  unshare -m bash -c '
    set -e
    mount --make-rprivate /
    for f in '"$(echo $libs)"'; do mount --bind /dev/null "$f"; done
    QUILLSTEM_SMOKE_HIDDEN=1 exec "$0" smoke.py multilingual.txt' "$work/venv/bin/python"
else
  echo "wheel smoke: SKIPPED hiding the system libraries: no mount namespace here (needs root and unshare -m)"
  "$work/venv/bin/python" smoke.py multilingual.txt
fi
