#!/usr/bin/env bash
# Installs every Debian package that voxtrel needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BUILD_PKGS=(
  build-essential cmake pkg-config git
  libgtest-dev googletest
  clang libclang-rt-14-dev
)

# libsrt in its GnuTLS flavour: the FFmpeg libraries load that one, and a
# second flavour in the same process would share its symbols but not its
# state (its exit handlers then free the same sockets twice).
LIB_PKGS=(
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libsrtp2-dev libsrt-gnutls-dev libssl-dev
  libasound2-dev libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev zlib1g-dev
)

# Real peers started by the end-to-end tests and the benchmarks.
PEER_PKGS=(
  ffmpeg procps psmisc time python3 iproute2
  gstreamer1.0-tools gstreamer1.0-rtsp gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav python3-gi gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0
  gir1.2-gst-plugins-base-1.0
  nginx libnginx-mod-rtmp srt-tools
  xvfb x11-utils xterm x11-xserver-utils x11-apps
  alsa-utils pulseaudio pulseaudio-utils libasound2-plugins
  python3-websockets tshark
  python3-prometheus-client python3-cryptography
)

# The Debian package and its test: dpkg-shlibdeps fills in the dependencies,
# man checks the manual pages, systemd-analyze the units, strace the calls
# the daemon makes against their system call filter; setpriv (util-linux)
# and useradd (passwd) run it as the service's user, adduser makes that user
# when the package is installed.
PACKAGING_PKGS=(dpkg-dev man-db systemd strace util-linux passwd adduser)

missing=()
for p in "${BUILD_PKGS[@]}" "${LIB_PKGS[@]}" "${PEER_PKGS[@]}" "${PACKAGING_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
