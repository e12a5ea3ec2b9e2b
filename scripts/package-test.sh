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
cache=${KELTA_PACKAGE_TEST_CACHE:-$HOME/.cache/kelta-package-test}
program=$build/tests/deploy/deploy_installed_test
[ -x "$program" ] || { echo "package-test: $program is not built" >&2; exit 1; }
[ -f "$deb" ] || { echo "package-test: no package $deb" >&2; exit 1; }
for tool in debootstrap chroot Xvfb freerdp-shadow-cli3; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

say() { echo "package-test: $*"; }

mkdir -p "$cache/archives/partial"
base=$cache/base
if [ ! -x "$base/usr/bin/apt-get" ]; then
  read -r mirror keyring < <(bash "$scripts/debian-mirror.sh")
  say "making a Debian 12 base root from $mirror in $base"
  rm -rf "$base.tmp"
  debootstrap --variant=minbase ${keyring:+--keyring="$keyring"} bookworm "$base.tmp" "$mirror"
  mv "$base.tmp" "$base"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
root=$run/root
mounts=()
mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...
  local target=$1; shift
  mount "$@" "$target"
  mounts+=("$target")
}
# Every process left in the root (the sessions outlive the client), then every mount, last
# one first, then the run's folder.
cleanup() {
  local status=$? p i
  trap - EXIT INT TERM HUP
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" || true
  done
  rm -rf "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The cached base below, this run's changes above it; a copy where overlays cannot be made.
mkdir -p "$root" "$run/upper" "$run/work"
if ! mount_in "$root" -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" 2>/dev/null; then
  mounts=()
  cp -a "$base/." "$root/"
fi
mount_in "$root/proc" -t proc proc
mount_in "$root/sys" --rbind /sys --make-rslave
mount_in "$root/dev" --rbind /dev --make-rslave
# The test's folders and the X server's socket are under /tmp, seen the same inside.
mount_in "$root/tmp" --bind /tmp
mount_in "$root/var/cache/apt/archives" --bind "$cache/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"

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
