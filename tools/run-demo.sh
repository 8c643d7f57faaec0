#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo: first the engine parts
# (static cores), then a voice message through libQEPAudio.so's C interface.
# Arguments: [voice.wav] [output-dir], passed to both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qep_demo qep_api_demo QEPAudio
./build/examples/qep_demo "$@"
./build/examples/qep_api_demo "$@"
