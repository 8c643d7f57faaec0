#!/usr/bin/env bash
# Installs every Debian 12 package the project needs, skipping what is there.
# Run as root. Enables the non-free component (fdk-aac lives there).
set -euo pipefail

PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache git clang-format clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libfdk-aac-dev libmp3lame-dev libfmt-dev libwebrtc-audio-processing-dev libspeexdsp-dev libsoundtouch-dev
  sox espeak-ng ffmpeg fdkaac lame
  # The aarch64 stage of tools/run-tests.sh: Debian's cross compiler, user-mode emulation for
  # its test programs, and the arm64 builds of the libraries it links (multiarch).
  g++-aarch64-linux-gnu qemu-user
  libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libfdk-aac-dev:arm64 libmp3lame-dev:arm64
  libfmt-dev:arm64 libwebrtc-audio-processing-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
# The ArkTS module is built and tested against Node-API: Debian's Node, npm and headers, unless a
# Node with its headers is already installed (from another source).
if ! command -v node >/dev/null || [ ! -f /usr/include/node/node_api.h ]; then
  command -v node >/dev/null || PKGS+=(nodejs npm)
  [ -f /usr/include/node/node_api.h ] || PKGS+=(libnode-dev)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

# non-free for libfdk-aac-dev, in either sources format
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  grep -q 'non-free' /etc/apt/sources.list.d/debian.sources ||
    sed -i -E 's/^(Components:.*\bmain\b)(.*)$/\1\2 contrib non-free non-free-firmware/' \
      /etc/apt/sources.list.d/debian.sources
fi
if [ -f /etc/apt/sources.list ] && grep -qE '^deb .*debian' /etc/apt/sources.list; then
  grep -qE '^deb .* non-free( |$)' /etc/apt/sources.list ||
    sed -i -E '/^deb .*debian/ s/ main( |$)/ main contrib non-free non-free-firmware\1/' /etc/apt/sources.list
fi

# arm64 packages install beside the native ones (multiarch).
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64

export DEBIAN_FRONTEND=noninteractive
# Wait for another apt or dpkg run to finish rather than fail on its lock.
lock=(-o DPkg::Lock::Timeout=900)
apt-get "${lock[@]}" update -qq
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
