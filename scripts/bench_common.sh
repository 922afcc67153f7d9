# Shared steps of the benchmark scripts (sourced, not run).

# Installs the Debian packages given that are not installed yet (needs root or sudo).
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  local sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

# A Release build of the module and libquillstem.so alone in build/bench ($1: the project root).
build_bench_module() {
  local root="$1"
  "$root/.venv/bin/cmake" -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILLSTEM_BUILD_TESTS=OFF -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" >/dev/null
  "$root/.venv/bin/cmake" --build "$root/build/bench" -j "${JOBS:-$(nproc)}"
}
