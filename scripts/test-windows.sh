#!/usr/bin/env bash
# Builds the Windows executables (scripts/build-windows.sh) and runs their
# tests under Wine against a pair of test servers of their own, in shards
# side by side. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-windows
bash scripts/build-windows.sh

# Tests that cannot run under Wine, with why (the README lists them too).
unix_socket='WriterLockTest.*:Several.BranchesThatShareATableOrThatAnotherRunWritesAreRefused'  # a Unix socket
ca_file='ConnectionTest.SystemAuthoritiesSkippedOnlyWhileNoConnectionChecksAgainstThem'          # Schannel has no CA file
wire='ConnectionTest.WireBytesCountWhatTravelsBothWays'                                          # no per-socket counts
# The random-content seeds run the same core code as on Linux and take
# 80-90 s each under Wine.
slow='Seeds/RandomContents.*'
excluded="$unix_socket:$ca_file:$wire:$slow"

servers=$out/test-servers
export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
stop() {
  bash scripts/servers.sh stop "$servers" >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
}
trap stop EXIT
bash scripts/servers.sh start "$servers" lone >/dev/null
export REPLICADOR_TEST_SERVERS=$servers
# The first start makes the prefix: once, before the shards.
$wine cmd /c exit >/dev/null 2>&1 || true

logs=$out/test-logs
rm -rf "$logs"; mkdir -p "$logs"
shards=$(( $(nproc) * 2 )); [ "$shards" -le 8 ] || shards=8
pids=()
run() { # run NAME EXE [SHARDS]
  local name=$1 exe=$2 n=${3:-1} i
  for ((i = 0; i < n; i++)); do
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i \
      $wine "$exe" --gtest_filter="-$excluded" --gtest_color=no >"$logs/$name.$i.log" 2>&1 &
    pids+=($!)
  done
}
start=$(date +%s)
run replication_test "$out/replication/replication_test.exe" "$shards"
run db_test "$out/db/db_test.exe" 2
run replication_unit_test "$out/replication/replication_unit_test.exe"
run sample_seed_test "$out/sample/sample_seed_test.exe"
run sample_command_line_test "$out/sample/sample_command_line_test.exe"
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

passed=$(cat "$logs"/*.log | tr -d '\r' | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' | paste -sd+ | bc)
echo "Windows tests under Wine: ${passed:-0} passed in $(( $(date +%s) - start )) s (logs in $logs)"
if [ "$failed" -ne 0 ]; then
  cat "$logs"/*.log | tr -d '\r' | grep -E '^\[  FAILED  \]' | sort -u >&2
  exit 1
fi
