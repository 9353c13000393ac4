#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libmariadb-dev libssl-dev zlib1g-dev mariadb-server mariadb-client
  qt6-base-dev libgl-dev qt6-translations-l10n
  googletest libgtest-dev
  xvfb xauth fonts-dejavu-core
  lintian desktop-file-utils man-db systemd
  iproute2 openssl
)
# The Windows build and its tests under Wine (scripts/build-windows.sh).
windows=(g++-mingw-w64-x86-64-posix wine wine64 msitools wixl zip xvfb xdotool googletest mariadb-client python3)
# Optional extras for the benchmark (pt-table-sync); never fatal.
extras=(percona-toolkit)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

[ "${1:-}" != "--windows" ] || packages=(cmake ninja-build "${windows[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  # The server package must not start a system-wide server on 3306.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "${1:-}" = "--extras" ]; then
  for p in "${extras[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
      echo "note: could not install $p (optional)" >&2
  done
fi
