#!/usr/bin/env bash
# make package-test: the built package on a pristine Debian 12 as a terminal gets it.
#   scripts/package-test.sh BUILD_DIR DEB
# Makes a Debian 12 root with debootstrap from this system's configured Debian mirror (the
# base is kept in KELTA_PACKAGE_TEST_CACHE, default ~/.cache/kelta-package-test, with the
# archives apt fetched), installs DEB there with apt from the stock suite (no backports), and
# runs BUILD_DIR's deploy_installed_test against it: the installed client under Xvfb against
# the stub management server, through login, the list with CJK names and an RDP session with
# the stock FreeRDP to FreeRDP's shadow server. Needs root (through sudo when not root).
set -euo pipefail
build=$(cd "${1:?usage: package-test.sh BUILD_DIR DEB}" && pwd)
deb=$(realpath "${2:?usage: package-test.sh BUILD_DIR DEB}")
scripts=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then exec sudo KELTA_PACKAGE_TEST_CACHE="${KELTA_PACKAGE_TEST_CACHE:-$HOME/.cache/kelta-package-test}" "$0" "$build" "$deb"; fi
program=$build/tests/deploy/deploy_installed_test
[ -x "$program" ] || { echo "package-test: $program is not built" >&2; exit 1; }
[ -f "$deb" ] || { echo "package-test: no package $deb" >&2; exit 1; }
for tool in debootstrap chroot Xvfb freerdp-shadow-cli3; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

say() { echo "package-test: $*"; }

# shellcheck source=debian-root.sh
. "$scripts/debian-root.sh"
debian_root_start
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  debian_root_cleanup
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
debian_root_mount
mount_in "$root/proc" -t proc proc
mount_in "$root/sys" --rbind /sys --make-rslave
mount_in "$root/dev" --rbind /dev --make-rslave
# The test's folders and the X server's socket are under /tmp, seen the same inside.
mount_in "$root/tmp" --bind /tmp

say "the root's apt sources:"
cat "$root/etc/apt/sources.list"
cp "$deb" "$root/root/"
export DEBIAN_FRONTEND=noninteractive
chroot "$root" apt-get update -qq
say "installing $(basename "$deb") with apt"
chroot "$root" apt-get install -y -q "/root/$(basename "$deb")" | grep -E '^(Setting up|E:|W:)' || true
say "installed:"
chroot "$root" dpkg-query -W -f '  ${Package} ${Version}\n' kelta-client 'freerdp*-x11' 'fonts-*' 2>/dev/null || true

say "running $(basename "$program") against the installed client"
KELTA_PACKAGE_ROOT=$root timeout 600 "$program"
