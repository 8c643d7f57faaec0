#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, skipping what is there. Run as root.
# Enables the non-free component (fdk-aac lives there).
#
#   install-deps.sh           what configuring build/ and building and running the demo and the
#                             examples need (tools/run-demo.sh)
#   install-deps.sh --tests   that and what only the tests need (tools/run-tests.sh): the fixture
#                             tools, clang for the fuzzer, npm for the TypeScript check and the
#                             package test, and the aarch64 cross toolchain, the arm64 libraries
#                             and qemu-user
set -euo pipefail

tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac

# Configuring build/ finds every one of these, the test framework and the benchmarks' peers
# included (GoogleTest, Google Benchmark, speexdsp, SoundTouch: headers and small libraries), so
# the demo and the test command share one build directory. ccache changes the compile commands,
# so it comes with the base set too.
PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libfdk-aac-dev libmp3lame-dev libfmt-dev libwebrtc-audio-processing-dev libspeexdsp-dev libsoundtouch-dev
)
# The ArkTS module is built against Node-API: Debian's Node and headers, unless a Node with its
# headers is already installed (from another source).
command -v node >/dev/null || PKGS+=(nodejs)
[ -f /usr/include/node/node_api.h ] || [ -f /usr/local/include/node/node_api.h ] || PKGS+=(libnode-dev)

if [ $tests = 1 ]; then
  PKGS+=(
    # Fixtures made at test time by other encoders, the layout check, and the fuzzer (libFuzzer
    # and the sanitizer runtimes come with clang's runtime package).
    sox espeak-ng ffmpeg fdkaac lame clang-format clang libclang-rt-14-dev
    # The aarch64 stage of tools/run-tests.sh: Debian's cross compiler, user-mode emulation for
    # its test programs, and the arm64 builds of the libraries it links (multiarch).
    g++-aarch64-linux-gnu qemu-user
    libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libfdk-aac-dev:arm64 libmp3lame-dev:arm64
    libfmt-dev:arm64 libwebrtc-audio-processing-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  )
  # npm: the pinned TypeScript compiler and the package test (npm pack, install).
  command -v npm >/dev/null || PKGS+=(npm)
fi

# What is installed, read once (one dpkg-query per package took seconds): name:architecture.
declare -A installed
while read -r name state; do
  [ "$state" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' 2>/dev/null)
native=$(dpkg --print-architecture)
missing=()
for p in "${PKGS[@]}"; do
  case $p in
    *:*) [ -n "${installed[$p]:-}" ] || missing+=("$p") ;;
    *) [ -n "${installed[$p:$native]:-}" ] || [ -n "${installed[$p:all]:-}" ] || missing+=("$p") ;;
  esac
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
if [ $tests = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another apt or dpkg run to finish rather than fail on its lock.
lock=(-o DPkg::Lock::Timeout=900)
apt-get "${lock[@]}" update -qq
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
