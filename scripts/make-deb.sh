#!/usr/bin/env bash
# Builds the Debian package of the two programs, their private libraries and the layout tool
# stand-in from a build folder whose programs are built (make deb), into OUT_DIR:
#   scripts/make-deb.sh BUILD_DIR OUT_DIR
# Depends comes from dpkg-shlibdeps, plus what the programs load or start at run time, which
# no linker line shows.
set -euo pipefail
build=$(cd "${1:?usage: make-deb.sh BUILD_DIR OUT_DIR}" && pwd)
mkdir -p "${2:?usage: make-deb.sh BUILD_DIR OUT_DIR}"
out=$(cd "$2" && pwd)
cd "$(dirname "$0")/.."

package=kelta-client
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
# The site that builds the package maintains it: DEB_MAINTAINER, or Debian's DEBFULLNAME and
# DEBEMAIL.
maintainer=${DEB_MAINTAINER:-"${DEBFULLNAME:-$(id -un)} <${DEBEMAIL:-$(id -un)@$(hostname -f 2>/dev/null || hostname)}>"}
[ -n "$version" ] || { echo "make-deb: $build is not a configured build folder" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# The install rules put the stand-in at /usr/bin/screensetting when the prefix is /usr.
DESTDIR=$root cmake --install "$build" --prefix /usr --component kelta --strip >/dev/null
rm -f "$build/install_manifest_kelta.txt"
install -D -m 0644 packaging/kelta-client.desktop "$root/usr/share/applications/kelta-client.desktop"
install -D -m 0644 assets/app_icon.png "$root/usr/share/icons/hicolor/512x512/apps/kelta-client.png"
doc=$root/usr/share/doc/$package
install -d "$doc"
printf '%s\n' "Files: *" "Copyright: the KELTA thin client developers" \
  "Comment: built from the project's own sources" > "$doc/copyright"
printf '%s (%s) unstable; urgency=medium\n\n  * Package of this build.\n\n -- %s  %s\n' \
  "$package" "$version" "$maintainer" "$(date -R)" | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/copyright" "$doc/changelog.gz"

# The libraries the ELF files link; the private ones in /usr/lib/kelta are the package's own.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$work/src/debian/control"
mapfile -t elves < <(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c \
  'head -c 4 "$1" | grep -q ELF && echo "$1"' _ {} \;)
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -l"$root/usr/lib/kelta" "${elves[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "make-deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# Started as programs: xrandr, xrdb, xdpyinfo for the display; nmcli for the network pages;
# the RDP client. Linked libraries (libcurl among them) come from dpkg-shlibdeps above.
runtime="x11-xserver-utils, x11-utils, network-manager, freerdp3-x11 | freerdp2-x11"

installed_size=$(du -sk "$root" | cut -f1)
mkdir -p "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, $runtime
Recommends: virt-viewer
Section: net
Priority: optional
Description: thin-client terminal front end for virtual desktops
 kelta-client logs a user in to the virtual-desktop management server, lists
 their virtual machines and starts remote-display sessions; it is also the
 terminal's settings panel. kelta-connect runs one RDP or Moonlight session
 for it.
CONTROL

deb=$out/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
