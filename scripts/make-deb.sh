#!/usr/bin/env bash
# Builds the Debian package of the programs with Debian's own tools (make deb):
#   scripts/make-deb.sh OUT_DIR
# The package is built by dpkg-buildpackage from debian/ in a copy of this tree under
# OUT_DIR/src (the tree itself stays clean), with
#   DEB_MAINTAINER  the package's maintainer, "Name <address>" (else DEBFULLNAME and DEBEMAIL);
#                   required: the site that builds the package maintains it
#   VERSION         the package's version (default: the project's version and the build's UTC
#                   time, so every build is newer than the last one on the terminals)
#   CMAKE_FLAGS     the site's settings: the cipher keys, the default server
#   JOBS            parallel compile jobs (default: the processors nproc counts)
# The .deb files end up in OUT_DIR. Missing build dependencies are installed with
# apt-get build-dep (through sudo when not root).
set -euo pipefail
out=${1:?usage: make-deb.sh OUT_DIR}
cd "$(dirname "$0")/.."
tree=$(pwd)
package=kelta-client

fail() { echo "make-deb: $*" >&2; exit 1; }

maintainer=${DEB_MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
fi
[ -n "$maintainer" ] || fail 'no maintainer: pass DEB_MAINTAINER="Name <address>" (or set DEBFULLNAME and DEBEMAIL)'
name_address='^[^<>@]*[^<>@ ] <[^<> ]+@[^<> ]+>$'
[[ $maintainer =~ $name_address ]] ||
  fail "the maintainer must read \"Name <address>\", not \"$maintainer\""

upstream=$(sed -n 's/^project(kelta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$upstream" ] || fail "no project version in CMakeLists.txt"
version=${VERSION:-$upstream+$(date -u +%Y%m%d%H%M%S)}
# A native package's version: no revision, and what dpkg accepts.
native_version='^[0-9][A-Za-z0-9.+~]*$'
[[ $version =~ $native_version ]] ||
  fail "VERSION \"$version\" is no Debian version of a native package (digits first; letters, digits and . + ~)"

mkdir -p "$out"
out=$(cd "$out" && pwd)
# A fixed place, so the compiler cache finds the last package build's objects.
stage=$out/src
src=$stage/$package
rm -rf "$stage"
mkdir -p "$src"
rm -f "$out/${package}"_*.deb "$out/${package}"-dbgsym_*.deb "$out/${package}"_*.buildinfo "$out/${package}"_*.changes

# The tree's files (tracked and new ones, not ignored ones); outside git, all but the build
# folders.
if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$tree" ls-files -z --cached --others --exclude-standard --deduplicate |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null -T - -f - | tar -x -C "$src" -f -
else
  tar -c --exclude='./build*' --exclude=./.git -f - . | tar -x -C "$src" -f -
fi

sed -i "s|@DEB_MAINTAINER@|$maintainer|" "$src/debian/control"
commit=$(git -C "$tree" rev-parse --short HEAD 2>/dev/null || echo "no commit")
{
  printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
  printf '  * Build of commit %s.\n\n' "$commit"
  printf ' -- %s  %s\n' "$maintainer" "$(date -R)"
} >"$src/debian/changelog"

if ! (cd "$src" && dpkg-checkbuilddeps) >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "make-deb: installing the package's build dependencies"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "$src"
fi

export KELTA_CMAKE_FLAGS=${CMAKE_FLAGS:-}
# debhelper gives the build steps a HOME of their own, inside the package's tree: the compiler
# cache would start empty there at every build. Keep it where the user's builds have theirs.
if command -v ccache >/dev/null 2>&1 && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(ccache -k cache_dir) && export CCACHE_DIR
fi
(cd "$src" && dpkg-buildpackage -b -us -uc -j"${JOBS:-$(nproc)}")

mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$out"/
deb=$out/${package}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "dpkg-buildpackage left no $deb"

# The cipher values the build made at random when the site gave none (sdk/cipher_keys.cmake):
# such a package cannot read the server's VM passwords.
cache=$(echo "$src"/obj-*/CMakeCache.txt)
random=()
for name in KELTA_SHARED_AES_KEY KELTA_SHARED_AES_IV KELTA_DEEPLINK_AES_KEY KELTA_DEEPLINK_AES_IV; do
  made=$(sed -n "s/^${name}_GENERATED:INTERNAL=//p" "$cache")
  if [ -n "$made" ] && grep -qx "${name}:STRING=${made}" "$cache"; then random+=("$name"); fi
done
rm -rf "$stage"
echo "$deb"
if [ ${#random[@]} -gt 0 ]; then
  echo "make-deb: WARNING: $deb carries random development keys (${random[*]}):" \
    "it cannot read the management server's VM passwords. Pass the site's keys in" \
    "CMAKE_FLAGS=\"-DKELTA_SHARED_AES_KEY=... -DKELTA_SHARED_AES_IV=...\" for a package to deploy." >&2
fi
