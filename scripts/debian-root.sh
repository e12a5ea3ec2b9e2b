# Sourced by package-test.sh and pristine-test.sh: a Debian 12 root as debootstrap makes it,
# for one run. The base is made once with debootstrap from this system's configured Debian
# mirror and kept in KELTA_PACKAGE_TEST_CACHE (default ~/.cache/kelta-package-test), with the
# archives apt fetched; each run's changes lie above it in an overlay (a copy where overlays
# cannot be made), removed when the run ends.
#   debian_root_start   makes the base if needed and sets `run` (the run's folder) and
#                       `root` (the run's root, not mounted yet: see debian_root_mount)
#   debian_root_mount   mounts the root and the archives cache in the current mount namespace
# The caller installs its own EXIT trap that calls debian_root_cleanup.
debian_root_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${KELTA_PACKAGE_TEST_CACHE:-$HOME/.cache/kelta-package-test}
base=$cache/base
mounts=()

debian_root_start() {
  mkdir -p "$cache/archives/partial"
  if [ ! -x "$base/usr/bin/apt-get" ]; then
    local mirror keyring
    read -r mirror keyring < <(bash "$debian_root_scripts/debian-mirror.sh")
    echo "$(basename "$0"): making a Debian 12 base root from $mirror in $base"
    rm -rf "$base.tmp"
    debootstrap --variant=minbase ${keyring:+--keyring="$keyring"} bookworm "$base.tmp" "$mirror"
    mv "$base.tmp" "$base"
  fi
  run=$(mktemp -d "$cache/run.XXXXXX")
  root=$run/root
  mkdir -p "$root" "$run/upper" "$run/work"
}

mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...
  local target=$1; shift
  mount "$@" "$target"
  mounts+=("$target")
}

debian_root_mount() {
  if ! mount_in "$root" -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" 2>/dev/null; then
    mounts=()
    cp -a "$base/." "$root/"
  fi
  mount_in "$root/var/cache/apt/archives" --bind "$cache/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# Every process left in the root, then every mount, last one first, then the run's folder.
debian_root_cleanup() {
  local p i
  [ -n "${root:-}" ] || return 0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" || true
  done
  rm -rf "$run"
}
