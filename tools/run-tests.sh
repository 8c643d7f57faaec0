#!/usr/bin/env bash
# Installs what is missing (tools/install-deps.sh --tests), builds, and runs every test twice: a normal build (which also
# builds the benchmarks, untimed) and an AddressSanitizer + UndefinedBehaviorSanitizer build;
# then the thread-heavy tests a third time under ThreadSanitizer, a bounded fuzz run, and the
# tests of an aarch64 cross build under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --tests
source tools/build-config.sh
# The TypeScript compiler pinned in tools/typescript (for the module's declarations), installed
# only when it is missing or another version; npm's cache and node_modules stay between runs.
if command -v npm >/dev/null; then
  tsc_version=$(node -p "require('./tools/typescript/package.json').devDependencies.typescript")
  tools/typescript/node_modules/.bin/tsc --version 2>/dev/null | grep -qx "Version $tsc_version" ||
    npm ci --prefix tools/typescript --prefer-offline --no-audit --no-fund
fi

jobs=$(nproc)
# The tests mostly wait on the simulated devices' pace (test_api: 76 s of wall time for 35 s of
# CPU on two cores), so twice as many run at once as there are cores; emulated tests compute
# all the time and keep one per core.
test_jobs=$((jobs * 2))
status=0

# One layout for the whole tree (.clang-format).
echo "== clang-format check =="
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror || status=1

run_suite() {
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  echo "== tests in $dir =="
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 600) || status=1
}

# The configuration tools/run-demo.sh builds too (tools/build-config.sh).
run_suite build "${normal_flags[@]}"

# The README's install example as written: a prefix install, the C example built with
# pkg-config against it, and the run. $HOME stands for the scratch directory it works in; the
# preloaded password-database answer keeps the library's log files there too, not in root's home.
echo "== README: install, build an example with pkg-config, run it =="
rm -rf build/readme-home && mkdir -p build/readme-home
sed -n '/^<!-- run by tools\/run-tests.sh -->$/,/^```$/p' README.md | sed '1,2d;$d' >build/readme-home/install.sh
if [ -s build/readme-home/install.sh ]; then
  HOME="$PWD/build/readme-home" QEP_TEST_HOME="$PWD/build/readme-home" LD_PRELOAD="$PWD/build/libqep_test_home.so" \
    bash -euo pipefail build/readme-home/install.sh || status=1
else
  echo "README.md: no install example found" >&2
  status=1
fi

# The library keeps the release optimisation under the sanitizers; the test programs' own code
# compiles unoptimised there (-O0: 40 % less compile time with the sanitizers' instrumentation,
# every access still checked).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "${normal_flags[@]}" -DQEP_SANITIZE=ON -DQEP_BUILD_BENCH=OFF "-DQEP_TEST_CXX_FLAGS=-O0 -g1"

# ThreadSanitizer: only the thread-heavy test cases (CTest label "threads") and the programs
# that hold them, built with -O1 and line tables only, to keep the added time small. Built with
# clang, the compiler the platform's toolchain uses, warnings as errors: those programs compile
# the whole library, so code that only GCC accepts cannot land.
CC=clang CXX=clang++ configure build-tsan -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1" \
  -DQEP_WERROR=ON -DQEP_TSAN=ON -DQEP_BUILD_BENCH=OFF -DQEP_TEST_PER_CASE=OFF
cmake --build build-tsan -j "$jobs" --target thread_tests
echo "== ThreadSanitizer: tests labelled threads in build-tsan =="
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -j "$test_jobs" -L threads --output-on-failure --timeout 600) || status=1

# The fuzz targets (libFuzzer, clang), side by side for 60 s each on seeds made here: the demuxer
# and decoders (any bytes as a file), and the AAC block reader alone (ADTS frames).
echo "== fuzz: demux_decode_fuzzer and aac_block_fuzzer, 60 s =="
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_flags[@]}" -DQEP_FUZZ=ON \
  -DQEP_BUILD_TESTS=OFF -DQEP_BUILD_BENCH=OFF
cmake --build build-fuzz --target demux_decode_fuzzer aac_block_fuzzer -j "$jobs"
corpus=build-fuzz/corpus
mkdir -p "$corpus"
for fixture in "s.m4a -c:a aac -b:a 32k" "s.aac -c:a aac -b:a 32k -f adts" "s.mp3 -c:a libmp3lame -b:a 32k" \
            "s2.mp3 -ac 2 -c:a libmp3lame -b:a 64k" "s.ogg -c:a libopus" "s6.aac -ac 6 -c:a aac -b:a 96k -f adts" \
            "s44.mp3 -ar 44100 -ac 2 -c:a libmp3lame -b:a 64k"; do
  set -- $fixture
  out=$1; shift
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=800:sample_rate=16000:duration=0.2" "$@" "$corpus/$out"
done
# A stream whose rate and channels change part way (files joined).
cat "$corpus/s.mp3" "$corpus/s44.mp3" >"$corpus/joined.mp3"
# An ADTS stream whose first frame's length runs over the frames behind it.
cp "$corpus/s.aac" "$corpus/long_length.aac"
printf '\x7f' | dd of="$corpus/long_length.aac" bs=1 seek=4 conv=notrunc status=none
# An MP4 whose decoder configuration is missing.
perl -0777 -pe 's/esds/free/' "$corpus/s.m4a" >"$corpus/no_esds.m4a"
# The block reader's seeds: the frames of ADTS streams of other shapes (noise coded as noise,
# stereo, HE-AAC and HE-AAC v2, a CRC field), each alone, and each two behind one header.
blocks=build-fuzz/block-corpus
mkdir -p "$blocks"
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=r=16000:a=0.1:d=0.3" -c:a aac -aac_pns 1 -b:a 24k -f adts "$blocks/pns.aac"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=0.3" -ac 2 -c:a aac -b:a 128k \
  -f adts "$blocks/stereo.aac"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=0.5" -ac 2 "$blocks/s.wav"
for profile in "he -p 5 -b 48" "hev2 -p 29 -b 32" "crc -p 2 -b 64 -C"; do
  set -- $profile
  name=$1; shift
  fdkaac -S -f 2 "$@" -o "$blocks/$name.aac" "$blocks/s.wav"
done
rm -f "$blocks/s.wav"
cp "$corpus/s.aac" "$corpus/s6.aac" "$blocks/"
for stream in "$blocks"/*.aac; do
  perl -0777 -ne '
    my ($d, $o, $n, @f) = ($_, 0, 0);
    while ($o + 7 <= length $d) {
      my @h = unpack "C7", substr $d, $o, 7;
      my $l = (($h[3] & 3) << 11) | ($h[4] << 3) | ($h[5] >> 5);
      last if $h[0] != 0xFF || $l < 7 || $o + $l > length $d;
      push @f, substr $d, $o, $l;
      $o += $l;
    }
    for my $i (0 .. $#f) {
      open my $out, ">", sprintf("%s.%03d", $ARGV, $i) or die; print $out $f[$i]; close $out;
      next if $i == 0 || ((ord(substr $f[$i - 1], 1, 1)) & 1) == 0;
      my $two = substr($f[$i - 1], 0, 7) . substr($f[$i - 1], 7) . substr($f[$i], 7);
      my $l = length $two;
      substr($two, 3, 1) = chr((ord(substr $two, 3, 1) & 0xFC) | ($l >> 11));
      substr($two, 4, 1) = chr(($l >> 3) & 0xFF);
      substr($two, 5, 1) = chr(((ord(substr $two, 5, 1)) & 0x1F) | (($l & 7) << 5));
      substr($two, 6, 1) = chr((ord(substr $two, 6, 1) & 0xFC) | 1);
      open $out, ">", sprintf("%s.two.%03d", $ARGV, $i) or die; print $out $two; close $out;
    }' "$stream"
  rm -f "$stream"
done
fuzz() {
  local name=$1; shift
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/$name" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$name-" "$@" >"build-fuzz/$name.log" 2>&1
}
fuzz demux_decode_fuzzer -max_len=16384 "$corpus" & demux=$!
fuzz aac_block_fuzzer -max_len=8192 "$blocks" & block=$!
wait $demux || { tail -n 60 build-fuzz/demux_decode_fuzzer.log; status=1; }
wait $block || { tail -n 60 build-fuzz/aac_block_fuzzer.log; status=1; }
for name in demux_decode_fuzzer aac_block_fuzzer; do
  echo "$name: $(grep -E '^(#[0-9]+|Done)' "build-fuzz/$name.log" | tail -n 1)"
done

# aarch64, the processors the library ships on: a cross build with Debian's cross compiler and
# the libraries' arm64 packages (tools/aarch64-linux-gnu.cmake); CTest runs the tests whose
# results can depend on the processor (label "processor": signal processing, PCM, codecs,
# containers, decoding) under qemu-user. Optimised without debug info, the test programs too
# (their bit-exact references must fuse multiply-adds as the library does), no benchmarks; only
# the programs those tests need are built.
echo "== aarch64: cross build, tests labelled processor under qemu-user =="
configure build-aarch64 -DCMAKE_TOOLCHAIN_FILE=tools/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_C_FLAGS=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG" -DQEP_TEST_CXX_FLAGS= -DQEP_WERROR=ON \
  -DQEP_BUILD_BENCH=OFF -DQEP_TEST_PER_CASE=OFF
cmake --build build-aarch64 -j "$jobs" --target processor_tests
# The time-out only guards against a hang: a speech shard takes about 4 minutes under emulation
# alone, and several times that on a machine busy with other builds.
(cd build-aarch64 && ctest -j "$jobs" -L processor --output-on-failure --timeout 2400) || status=1

exit $status
