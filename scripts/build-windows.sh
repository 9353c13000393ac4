#!/usr/bin/env bash
# Builds the Windows executables, their installer and a zip from this tree,
# cross-compiled with MinGW-w64, into build-windows/. Installs what is missing.
# Connector/C comes from Debian's mariadb source package, compiled once into
# build-windows/deps (Schannel for TLS, zlib and the client plugins inside).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
bash scripts/install-deps.sh --windows

mariadb=$deps/mariadb
if [ ! -f "$mariadb/lib/mariadb/libmariadbclient.a" ]; then
  rm -rf "$deps/source" "$deps/apt" "$deps/connector-build"
  mkdir -p "$deps/source" "$deps/apt/sources" "$deps/apt/lists/partial"
  # A private source list: a fresh machine has no deb-src line. apt checks
  # what it fetches against the signed index.
  cat >"$deps/apt/sources/debian-src.sources" <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
  apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$deps/apt/sources"
    -o Dir::State::Lists="$deps/apt/lists" -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq
  (cd "$deps/source" && apt-get "${apt[@]}" source --download-only -qq mariadb >/dev/null)
  # Old versions leave the mirror: take whichever one is there.
  tarball=$(ls "$deps"/source/mariadb_*.orig.tar.gz | head -n 1)
  tar -xzf "$tarball" -C "$deps/source" --wildcards 'mariadb-*/libmariadb/*'
  connector=$(ls -d "$deps"/source/mariadb-*/libmariadb)
  plugins=()
  for p in MYSQL_NATIVE_PASSWORD CACHING_SHA2_PASSWORD SHA256_PASSWORD CLIENT_ED25519 DIALOG \
    MYSQL_CLEAR_PASSWORD PVIO_SOCKET PVIO_NPIPE ZLIB; do
    plugins+=("-DCLIENT_PLUGIN_$p=STATIC")
  done
  # _WIN32_WINNT: without it, verifying a certificate against a CA fails
  # under Wine (CertCreateCertificateChainEngine).
  cmake -S "$connector" -B "$deps/connector-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$mariadb" -DWITH_SSL=SCHANNEL -DWITH_EXTERNAL_ZLIB=OFF \
    -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_ICONV=OFF -DCMAKE_C_FLAGS=-D_WIN32_WINNT=0x0A00 \
    "${plugins[@]}" >/dev/null
  # The static library and its headers only: no DLLs.
  cmake --build "$deps/connector-build" -j "$(nproc)" --target mariadbclient >/dev/null
  cmake --install "$deps/connector-build" --component Development >/dev/null
  # The library carries zlib: its header, for the program's own checksums.
  mkdir -p "$mariadb/include/zlib"
  cp "$connector/external/zlib/zlib.h" "$deps/connector-build/external/zlib/zconf.h" "$mariadb/include/zlib/"
  rm -rf "$deps/source" "$deps/connector-build"
fi

# Sources compiled eight to a unit: the standard headers are parsed once
# for eight files (a third less compile time on two cores).
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DREPLICADOR_MARIADB_PREFIX="$mariadb" -DREPLICADOR_BUILD_BENCH=OFF \
  -DREPLICADOR_BUILD_APP=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build "$out" -j "$(nproc)"

# The installer and a zip of the two executables, for a copy without installing.
version=$(sed -n 's/^project(ReplicadorMarivel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
msi=$out/ReplicadorMarivel-$version-x64.msi
# wixl takes the sources' paths relative to where it runs.
wixl -a x64 -D Version="$version" -D Source=. -D Build="${out#"$root"/}" -o "$msi" app/ReplicadorMarivel.wxs
bash scripts/msi-path.sh "$msi"
rm -f "$out/ReplicadorMarivel-$version-x64.zip"
(cd "$out/app" && zip -q -9 "$out/ReplicadorMarivel-$version-x64.zip" ReplicadorMarivel.exe ReplicadorMarivel.com)
echo "Windows build: $out/app/ReplicadorMarivel.exe, .com, $msi and the zip beside it"
