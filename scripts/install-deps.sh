#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: only what is
# missing is installed, and the package lists are refreshed at most once per run.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config make git
  # libraries
  libsdl2-dev libimgui-dev libgl-dev libgl1-mesa-dri
  libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libssl-dev
  libstb-dev libwebp-dev libfmt-dev libudev-dev libglib2.0-dev
  libnm-dev
  libyaml-cpp-dev
  libfreetype-dev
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
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
