#!/usr/bin/env bash
# Builds the Debian package: build-package/replicador-marivel_<version>_<arch>.deb
# Install it with:  sudo apt install ./build-package/replicador-marivel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DREPLICADOR_BUILD_BENCH=OFF
cmake --build build-package -j "$(nproc)"
(cd build-package && cpack --config CPackConfig.cmake)
ls -1 build-package/replicador-marivel_*.deb
