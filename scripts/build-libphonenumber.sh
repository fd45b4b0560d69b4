#!/usr/bin/env bash
# Builds the libphonenumber that velora links: Debian 12's release (8.12.57+ds-3), from Debian's
# source package, checksum verified, with Debian's own patches and one of ours
# (scripts/patches/libphonenumber-regexp-cache-per-thread.patch). Debian's shared library keeps its
# compiled regular expressions in one process-wide cache behind one mutex, taken several times for
# every number validated, so phone cleaning hardly ran faster on more cores: the patch gives each
# thread its own index of that cache, and a thread takes the lock only the first time it meets a
# pattern. The numbers' verdicts are Debian's: the same sources, metadata and ICU regular expressions.
#
# Only what velora needs is built: the static library (position-independent, so that it can go
# into a shared libvelora too), without the geocoder, the tests or the tools. Its namespace is
# renamed from i18n to velora_i18n (the imported target of cmake/FindPhonenumber.cmake gives its
# users the same definition), so that it never meets a system libphonenumber linked into the same
# program. Installed into third_party/libphonenumber (include/, lib/libvelora_phonenumber.a);
# a second run is a no-op while the stamp there names this release, the patch and this script.
#
#   scripts/build-libphonenumber.sh        (scripts/install-deps.sh runs it)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

VERSION=8.12.57
DEBIAN_VERSION=8.12.57+ds-3
POOL=http://deb.debian.org/debian/pool/main/libp/libphonenumber
ORIG_TARBALL=libphonenumber_8.12.57+ds.orig.tar.xz
ORIG_SHA256=87c48b3026657fe4851da3565b046271d864acb0a218a6ebf42d23549fa93571
DEBIAN_TARBALL=libphonenumber_8.12.57+ds-3.debian.tar.xz
DEBIAN_SHA256=77cb18483834a5a0c22e55bb1a094eac6a698d47a382685f649503468fa09814
PATCH="$here/scripts/patches/libphonenumber-regexp-cache-per-thread.patch"

dest="$here/third_party/libphonenumber"
stamp="$dest/.installed"
wanted="$DEBIAN_VERSION patch $(sha256sum < "$PATCH" | cut -d' ' -f1) script $(sha256sum < "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" && -f "$dest/lib/libvelora_phonenumber.a" ]]; then
  exit 0
fi

cache="$here/third_party/.cache"
mkdir -p "$cache"
fetch() { # tarball sha256
  local tarball=$1 sha256=$2
  if [[ ! -f "$cache/$tarball" ]] || ! echo "$sha256  $cache/$tarball" | sha256sum -c --quiet - 2>/dev/null; then
    rm -f "$cache/$tarball"
    curl -fsSL --retry 3 -o "$cache/$tarball.part" "$POOL/$tarball"
    mv "$cache/$tarball.part" "$cache/$tarball"
  fi
  echo "$sha256  $cache/$tarball" | sha256sum -c --quiet - || {
    echo "build-libphonenumber: checksum mismatch for $tarball" >&2; rm -f "$cache/$tarball"; exit 1; }
}
fetch "$ORIG_TARBALL" "$ORIG_SHA256"
fetch "$DEBIAN_TARBALL" "$DEBIAN_SHA256"

started=$SECONDS
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xJf "$cache/$ORIG_TARBALL" -C "$work"
source_dir="$work/libphonenumber-$VERSION"
tar -xJf "$cache/$DEBIAN_TARBALL" -C "$source_dir"

# Debian's patches in the order of their series file, as Debian's build applies them (commented
# lines are patches Debian leaves out), then ours.
while read -r name; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  patch -d "$source_dir" -p1 -s --fuzz=0 < "$source_dir/debian/patches/$name"
done < "$source_dir/debian/patches/series"
patch -d "$source_dir" -p1 -s --fuzz=0 < "$PATCH"

# Debian's configuration (debian/rules: no Boost, ICU regular expressions) with what it would
# regenerate taken from the release: the release's generated metadata is byte for byte what
# Debian's build generates. Debian compiles with -O2 and without NDEBUG; so does this. The
# compiler is pinned, so that a clang build (make fuzz) run first does not change the library.
cmake -S "$source_dir/cpp" -B "$work/build" -G Ninja \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O2" -DCMAKE_CXX_FLAGS="-O2 -Di18n=velora_i18n" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DUSE_BOOST=OFF -DBUILD_GEOCODER=OFF -DREGENERATE_METADATA=OFF >/dev/null
cmake --build "$work/build" --target phonenumber -j "$(nproc)" >/dev/null

stage="$work/install"
mkdir -p "$stage/include" "$stage/lib"
cp "$work/build/libphonenumber.a" "$stage/lib/libvelora_phonenumber.a"
(cd "$source_dir/cpp/src" && find phonenumbers -name '*.h' -exec cp --parents {} "$stage/include/" \;)
rm -rf "$dest"
mv "$stage" "$dest"
echo "$wanted" > "$stamp"
echo "build-libphonenumber: libphonenumber $DEBIAN_VERSION built into $dest in $((SECONDS - started)) s"
