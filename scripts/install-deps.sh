#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: only what is
# missing is installed, and the package lists are refreshed at most once per run.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config make git
  # a compiler cache: a second clone of the same tree builds from the first one's objects
  ccache
  # the test executables' linker (tests/CMakeLists.txt)
  lld
  # libraries
  # libopengl-dev: the programs link libOpenGL and libGLX (GLVND), not the legacy libGL
  libsdl2-dev libimgui-dev libgl-dev libopengl-dev libgl1-mesa-dri
  libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libssl-dev
  libpng-dev libwebp-dev libfmt-dev libudev-dev libglib2.0-dev
  libnm-dev
  libyaml-cpp-dev
  libfreetype-dev
  nettle-dev
  # USB redirection over SPICE (without them the build carries a stand-in that never connects)
  libspice-client-glib-2.0-dev
  libusb-1.0-0-dev
  # fonts the client finds on a terminal (and the tests use)
  fonts-dejavu-core
  fonts-wqy-microhei
  fonts-noto-color-emoji
  # tests
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev openssl
  xvfb xdotool imagemagick x11-xserver-utils x11-utils iproute2 procps
  virt-viewer
  python3-dbusmock
  dbus-daemon
  network-manager
  # display layout tests: Xorg with the dummy driver switches RandR modes, Xvfb cannot
  xserver-xorg-core
  xserver-xorg-video-dummy
  freerdp2-x11
  # a real SPICE server with a USB-redirection channel for the USB-redirection tests
  qemu-system-x86
  # QR pictures made by the QR-login tests, and read back from the screen
  qrencode zbar-tools
  # a small window manager (EWMH) for the full-screen tests with one
  openbox
  # make deb: Debian's package build (dpkg-buildpackage with debhelper) and its checker
  dpkg-dev build-essential debhelper lintian
  # make package-test: the pristine Debian 12 root the package is installed in
  debootstrap
  # make demo: the private screen's X authority cookie
  xauth
)

# FreeRDP 3 (the client most pools ask for), its shadow server and the SAM-file tool come from
# Debian's own bookworm-backports suite.
backports_packages=(
  freerdp3-x11
  # tests: a real RDP server with NLA
  freerdp3-shadow-x11 winpr3-utils
)

is_missing() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" != "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
  if is_missing "$p"; then missing+=("$p"); fi
done
missing_bp=()
for p in "${backports_packages[@]}"; do
  if is_missing "$p"; then missing_bp+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_bp[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Adds bookworm-backports beside the system's own Debian entry, with that entry's archive
# address and keyring, unless some source already names the suite.
enable_backports() {
  local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local f
  for f in "${lists[@]}"; do
    [ -f "$f" ] || continue
    if grep -Eq '^[^#]*bookworm-backports' "$f"; then return 0; fi
  done
  local uri="" keyring=""
  read -r uri keyring < <(bash "$(dirname "$0")/debian-mirror.sh") || true
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian bookworm entry in the apt sources to add backports beside" >&2
    return 1
  fi
  echo "install-deps: enabling bookworm-backports from ${uri}"
  {
    echo "Types: deb"
    echo "URIs: ${uri}"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    if [ -n "$keyring" ]; then echo "Signed-By: ${keyring}"; fi
  } | $SUDO tee /etc/apt/sources.list.d/kelta-bookworm-backports.sources >/dev/null
}

if [ ${#missing_bp[@]} -gt 0 ]; then
  enable_backports
fi

echo "install-deps: installing ${missing[*]} ${missing_bp[*]}"
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_bp[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports "${missing_bp[@]}"
fi
