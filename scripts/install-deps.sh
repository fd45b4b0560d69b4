#!/usr/bin/env bash
# Installs everything velora needs on a fresh Debian 12 machine. Idempotent: a second run
# only checks what is already there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# libphonenumber is built from Debian's source package (scripts/build-libphonenumber.sh), with
# what that build needs (curl, protobuf, abseil); Debian's own build of it (libphonenumber-dev)
# stays, as the reference the tests compare velora's phone cleaning with.
DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config curl
  libicu-dev libyaml-cpp-dev libspdlog-dev nlohmann-json3-dev
  libprotobuf-dev protobuf-compiler libabsl-dev libphonenumber-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nodejs npm
  python3
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Node, npm and Python may come from outside Debian on some machines; working commands are all
# we need (npm fetches DuckDB, Python runs the sample generators and the benchmark report).
skip_if_present() {
  local command_name=$1; shift
  command -v "$command_name" >/dev/null 2>&1 || return 0
  local filtered=() pkg skip
  for pkg in "${missing[@]}"; do
    skip=0
    for name in "$@"; do [[ "$pkg" == "$name" ]] && skip=1; done
    ((skip)) || filtered+=("$pkg")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
}
skip_if_present npm nodejs npm
skip_if_present python3 python3
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$here/scripts/build-libphonenumber.sh"

# DuckDB is not packaged by Debian: take the pinned release's shared library and C header from
# the npm registry. `npm pack` downloads the tarballs only and runs no install script.
# 1.4.4 could crash (an invalid free in its aggregate clean-up) after running out of memory under
# a memory limit; 1.5.6 ends such a statement with its out-of-memory error.
DUCKDB_VERSION=1.5.6
LIB_PACKAGE="@duckdb/node-bindings-linux-x64@${DUCKDB_VERSION}-r.1"
LIB_TARBALL="duckdb-node-bindings-linux-x64-${DUCKDB_VERSION}-r.1.tgz"
LIB_SHA1=92c5328e91079769bfbe79d3c4a7785a6cbb1039
# No package of the 1.5 releases on the registry carries duckdb.h. The C API only gains
# declarations from one release to the next, so the 1.4.4 header declares, with the same
# signatures, a subset of what libduckdb 1.5.6 exports: every function velora calls among them.
HEADER_VERSION=1.4.4
HEADER_PACKAGE="duckdb@${HEADER_VERSION}"
HEADER_TARBALL="duckdb-${HEADER_VERSION}.tgz"
HEADER_SHA1=7878d3c20c23b0f6c583c1b389c2632f0de5b0b1

if [[ -n "${DUCKDB_ROOT:-}" ]]; then
  [[ -f "$DUCKDB_ROOT/include/duckdb.h" && -f "$DUCKDB_ROOT/lib/libduckdb.so" ]] || {
    echo "install-deps: DUCKDB_ROOT=$DUCKDB_ROOT lacks include/duckdb.h or lib/libduckdb.so" >&2; exit 1; }
  echo "install-deps: using DuckDB from $DUCKDB_ROOT"
  exit 0
fi

dest="$here/third_party/duckdb"
stamp="$dest/.installed-$DUCKDB_VERSION-header-$HEADER_VERSION"
if [[ -f "$stamp" && -f "$dest/include/duckdb.h" && -f "$dest/lib/libduckdb.so" ]]; then
  exit 0
fi

cache="$here/third_party/.cache"
mkdir -p "$cache"
fetch() { # package tarball sha1
  local package=$1 tarball=$2 sha1=$3
  if [[ ! -f "$cache/$tarball" ]] || ! echo "$sha1  $cache/$tarball" | sha1sum -c --quiet - 2>/dev/null; then
    rm -f "$cache/$tarball"
    (cd "$cache" && npm pack --silent "$package" >/dev/null)
  fi
  echo "$sha1  $cache/$tarball" | sha1sum -c --quiet - || {
    echo "install-deps: checksum mismatch for $tarball" >&2; rm -f "$cache/$tarball"; exit 1; }
}
fetch "$LIB_PACKAGE" "$LIB_TARBALL" "$LIB_SHA1"
fetch "$HEADER_PACKAGE" "$HEADER_TARBALL" "$HEADER_SHA1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$cache/$LIB_TARBALL" -C "$work" package/libduckdb.so
tar -xzf "$cache/$HEADER_TARBALL" -C "$work" package/src/duckdb/src/include/duckdb.h
rm -rf "$dest/lib" "$dest/include"
mkdir -p "$dest/lib" "$dest/include"
mv "$work/package/libduckdb.so" "$dest/lib/"
mv "$work/package/src/duckdb/src/include/duckdb.h" "$dest/include/"
touch "$stamp"
echo "install-deps: DuckDB $DUCKDB_VERSION installed in $dest"
