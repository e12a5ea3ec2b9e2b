#!/usr/bin/env bash
# Puts our stand-in layout tool at /usr/bin/screensetting when that path is free, or replaces
# an older copy of the stand-in (recognised by its marker). Another program at that path is
# never touched. Never fails the build: without the rights to install it says so and goes on.
set -uo pipefail

build_dir="${1:-build}"
src="$build_dir/tools/screensetting/screensetting"
dest=/usr/bin/screensetting
marker=kelta-screensetting-stand-in

if [ ! -x "$src" ]; then
  echo "install-screensetting: $src is not built; skipped"
  exit 0
fi
if [ -e "$dest" ] || [ -L "$dest" ]; then
  if ! grep -qa "$marker" "$dest" 2>/dev/null; then
    exit 0  # the platform's own tool
  fi
  if cmp -s "$src" "$dest"; then
    exit 0
  fi
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi
if $SUDO install -m 0755 "$src" "$dest" 2>/dev/null; then
  echo "install-screensetting: installed $dest"
else
  echo "install-screensetting: could not write $dest (needs root); the display page cannot apply layouts"
fi
exit 0
