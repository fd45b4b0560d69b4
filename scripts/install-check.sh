#!/usr/bin/env bash
# Installs each build directory given into a fresh temporary prefix, then configures, builds and
# runs tests/consumer against that installed package alone: its headers compiled one by one with
# warnings as errors, its program (which also links the system's libphonenumber) linked and its
# output compared. A shared build is also checked for what it exports and for finding the DuckDB
# library installed beside it.
#   scripts/install-check.sh BUILD_DIR...
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected="profiles: 1
phones: +12125550123 +442079460958
after close: DuckDB connection is not initialized."
# Symbols of internal helpers, which a shared library must keep to itself.
internal_symbols='^velora::([a-z_]+::)*(detail|linkage)::|^velora::zuvo_compiler::transform::'

fail() { echo "install-check: $*" >&2; exit 1; }

for build in "$@"; do
  name=$(basename "$build")
  prefix="$work/$name/prefix"
  consumer="$work/$name/consumer"
  cmake --install "$build" --prefix "$prefix" >/dev/null

  # Only the API is installed: no internal header, and no installed header holding a detail
  # namespace or an underscore-prefixed helper.
  headers="$prefix/include/velora"
  stray=$(find "$headers" -name '*_internal.hpp' -printf '%P\n')
  [[ -z "$stray" ]] || fail "$name: internal headers were installed:
$stray"
  internals=$(grep -rnE '^[[:space:]]*namespace[[:space:]]+detail\b|(^|[^[:alnum:]_:."])_[a-z][[:alnum:]_]*[[:space:]]*\(' \
              "$headers" | sed "s|^$headers/||" || true)
  [[ -z "$internals" ]] || fail "$name: installed headers declare internal helpers:
$internals"

  # The consumer sees the installed prefix only: no DUCKDB_ROOT, no source or build tree.
  env -u DUCKDB_ROOT cmake -S "$here/tests/consumer" -B "$consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DVELORA_CONSUMER_CHECK_HEADERS=ON \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
  cmake --build "$consumer"
  actual=$("$consumer/consumer" "$here/tests/consumer/people.csv")
  [[ "$actual" == "$expected" ]] || fail "$name: the consumer printed
$actual
instead of
$expected"

  shared=$(find "$prefix" -name libvelora.so -print -quit)
  if [[ -n "$shared" ]]; then
    duckdb=$(ldd "$shared" | awk '$1 == "libduckdb.so" { print $3 }')
    [[ "$duckdb" == "$(dirname "$shared")/libduckdb.so" ]] ||
      fail "$name: libvelora.so loads libduckdb.so from '${duckdb}', not from beside itself"
    leaked=$(nm -DC --defined-only "$shared" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
             grep -E "$internal_symbols" || true)
    [[ -z "$leaked" ]] || fail "$name: libvelora.so exports internal helpers:
$leaked"
    # velora's libphonenumber stays inside: a program may load the system's beside it.
    phonenumber=$(nm -DC --defined-only "$shared" | grep -c 'velora_i18n::' || true)
    [[ "$phonenumber" == 0 ]] || fail "$name: libvelora.so exports $phonenumber symbols of its libphonenumber"
  fi
  echo "install-check: $name: the installed package builds and runs the consumer"
done
