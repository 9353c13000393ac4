#!/usr/bin/env bash
# Builds the Debian package: build-package/replicador-marivel_<version>_<arch>.deb
# (or in the build folder given as the argument).
# Install it with:  sudo apt install ./build-package/replicador-marivel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
bash scripts/install-deps.sh
# Debian's hardening flags, as a package built by dpkg-buildpackage gets them
# (fortified functions, read-only relocations bound at start).
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DREPLICADOR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack --config CPackConfig.cmake)
ls -1 "$build"/replicador-marivel_*.deb
