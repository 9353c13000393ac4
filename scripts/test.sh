#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The tests
# start their own pair of MariaDB servers on free loopback ports and stop them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure --timeout 900
