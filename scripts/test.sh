#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The tests
# start their own pair of MariaDB servers on free loopback ports and stop them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
# Each test has databases and a data folder of its own: they run side by
# side, most of their time spent waiting on a server or a link.
jobs=$(( $(nproc) * 4 )); [ "$jobs" -le 8 ] || jobs=8
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs"
