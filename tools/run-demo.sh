#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qep_demo QEPAudio
./build/examples/qep_demo "$@"
