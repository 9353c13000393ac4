#!/usr/bin/env bash
# The tests where the run's threads meet — several branches side by side,
# one branch with its further connections, the central hashing threads
# distrusting kept hashes, the headless run, the window
# (offscreen, clicked) and the faults — built with ThreadSanitizer in
# build-tsan/, against test servers of their own. Fails on any report, from
# a test or from a program a test started; the reports are kept in
# build-tsan/tsan/. Nothing is suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-tsan

# One translation unit per eight sources: a quarter of the build time, and
# the sanitizer sees the same code.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build "$out" -j "$(nproc)" --target replication_test fault_test app_test app_unit_test \
  ReplicadorMarivel

reports=$(pwd)/$out/tsan
rm -rf "$reports"; mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 second_deadlock_stack=1"

selection='^servers\.(start|stop)$|^replication_test\.(Several|Preview|BranchTableRefusal|Algorithms/Run)\.'
selection+='|^replication_test\.Comparison\.(KeptHashes|HashesKept)|^fault_test\.|^app_test\.|^app_unit_test\.HeadlessRun\.'
jobs=$(( $(nproc) * 4 )); [ "$jobs" -le 8 ] || jobs=8
status=0
ctest --test-dir "$out" --output-on-failure --timeout 900 -j "$jobs" -R "$selection" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reported $(cat "$reports"/report.* | grep -c '^WARNING: ThreadSanitizer') time(s):" >&2
  for f in "$reports"/report.*; do echo "== $f" >&2; head -c 20000 "$f" >&2; done
  status=1
fi
[ "$status" -eq 0 ] && echo "ThreadSanitizer stage: no report"
exit "$status"
