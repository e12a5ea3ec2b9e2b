#!/usr/bin/env bash
# make pristine-test: the README's set-up and `make test` on a pristine Debian 12 root, as a
# site that builds the tree on a fresh system meets it.
#   scripts/pristine-test.sh [MAKE-ARGUMENTS...]
# The root is made as for make package-test (scripts/debian-root.sh). The tree's committed
# state (HEAD) is cloned into it, the README's first command installs make, git and sudo, and
# `make test` runs there with MAKE-ARGUMENTS (JOBS=2, say). The root is entered by pivot_root
# in mount and process namespaces of its own, not by chroot: the tests make user and network
# namespaces, which the kernel refuses to a process whose root is not its mount namespace's.
# The root shares this machine's network, so its loopback addresses too. Needs root (through
# sudo when not root).
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$scripts/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then exec sudo KELTA_PACKAGE_TEST_CACHE="${KELTA_PACKAGE_TEST_CACHE:-$HOME/.cache/kelta-package-test}" "$0" "$@"; fi
for tool in debootstrap unshare pivot_root git; do
  command -v "$tool" >/dev/null || { echo "pristine-test: $tool is not installed" >&2; exit 1; }
done

# shellcheck source=debian-root.sh
. "$scripts/debian-root.sh"
debian_root_start
trap 'status=$?; trap - EXIT; debian_root_cleanup; exit $status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$run/tree"
git clone -q --no-local "$tree" "$run/tree/kelta"
git -C "$run/tree/kelta" checkout -q "$(git -C "$tree" rev-parse HEAD)"
echo "pristine-test: $(git -C "$run/tree/kelta" log --oneline -1) in a pristine Debian 12 root"

# Everything below runs in the new namespaces: their mounts end with them.
unshare --mount --pid --fork --kill-child --propagation private -- bash -euo pipefail -c '
  . "$1/debian-root.sh"
  run=$2 root=$2/root
  shift 2
  debian_root_mount
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root/run/lock" "$root/root/kelta"
  mount --bind "$run/tree/kelta" "$root/root/kelta"
  cd "$root"
  mkdir -p .old
  pivot_root . .old
  umount -l /.old
  rmdir /.old
  exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive CI="${CI:-}" /bin/bash -euo pipefail -c "
      cd /root/kelta
      apt-get update -qq
      echo \"pristine-test: the README set-up: apt-get install make git sudo\"
      apt-get install -y -qq make git sudo >/dev/null
      echo \"pristine-test: make test \$*\"
      make test \"\$@\"
    " pristine-test "$@"
' pristine-test "$scripts" "$run" "$@"
