#!/usr/bin/env bash
# Installs what building and running the demo needs (tools/install-deps.sh without --tests),
# builds the library and runs the demo: first the engine parts (static cores), then a voice
# message through libQEPAudio.so's C interface. Configures build/ as the test command's normal
# stage does, which then reuses what was built here.
# Arguments: [voice.wav] [output-dir], passed to both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
source tools/build-config.sh
configure build "${normal_flags[@]}"
# The demo, and what the README's install and JavaScript sections use: the library with the
# simulated device, the log reader and the Node package.
cmake --build build -j "$(nproc)" --target qep_demo qep_api_demo QEPAudio qeplog node_package
./build/examples/qep_demo "$@"
./build/examples/qep_api_demo "$@"
