#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds the C example the
# ways a C user would, against the installed header and libraries only:
# through pkg-config and through find_package(quillstem), each linked with
# the shared and with the static library. Runs all four.
#   consumer.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
example=$src/examples/quillstem_example.c
vocab=$src/tests/data/c_abi_vocab.json
pc=$(dirname "$(find "$prefix" -name quillstem.pc | head -1)")
export PKG_CONFIG_PATH=$pc
pkg() { pkg-config "$@" quillstem; }  # the file finds its prefix itself
libdir=$(pkg --variable=libdir)

# pkg-config, shared: the prefix is not on the loader's path, hence the rpath.
cc -std=c11 -Wall -Wextra -Werror "$example" $(pkg --cflags --libs) -Wl,-rpath,"$libdir" -o "$prefix/pc_shared"
# pkg-config, static: the archive by name, then its private dependencies.
cc -std=c11 -Wall -Wextra -Werror "$example" $(pkg --cflags) \
   $(pkg --static --libs | sed 's/-lquillstem\b/-l:libquillstem.a/') -o "$prefix/pc_static"
# find_package(quillstem): CMake records the rpath of the shared library itself.
cmake -S "$src/tests/install/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUILLSTEM_EXAMPLE="$example" >/dev/null
cmake --build "$prefix/consumer" >/dev/null

for kind in shared static; do
  for exe in "$prefix/pc_$kind" "$prefix/consumer/example_$kind"; do
    if [ "$kind" = static ] && readelf -d "$exe" | grep -q 'NEEDED.*libquillstem'; then
      echo "$exe needs libquillstem.so: not linked statically"; exit 1
    fi
    "$exe" "$vocab" >/dev/null || { echo "$exe failed"; "$exe" "$vocab"; exit 1; }
    echo "ok: $exe"
  done
done
