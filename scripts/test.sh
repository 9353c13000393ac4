#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The tests
# start their own pair of MariaDB servers on free loopback ports and stop them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# -O1 without debug information: a third quicker to build on two cores than
# -O2 -g; one unit per eight sources, a third of that again. The benchmark
# builds its own optimised tree (bench/run.sh).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
cmake --build build -j "$(nproc)"
# Each test has databases and a data folder of its own: they run side by
# side, most of their time spent waiting on a server or a link.
jobs=$(( $(nproc) * 4 )); [ "$jobs" -le 8 ] || jobs=8
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs"
# The tests where threads meet, again under ThreadSanitizer.
bash scripts/test-sanitizer.sh
# The same core and its tests built for Windows, run under Wine.
bash scripts/test-windows.sh
