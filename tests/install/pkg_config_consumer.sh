#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds the C example the
# way a C user would: against the installed header and library, found through
# pkg-config only. Then runs it.
#   pkg_config_consumer.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(dirname "$(find "$prefix" -name quillstem.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pc pkg-config --define-variable=prefix="$prefix" --cflags --libs quillstem)
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --define-variable=prefix="$prefix" --variable=libdir quillstem)
cc -std=c11 -Wall -Wextra -Werror "$src/examples/quillstem_example.c" $flags \
   -Wl,-rpath,"$libdir" -o "$prefix/example"
"$prefix/example" "$src/tests/data/c_abi_vocab.json"
