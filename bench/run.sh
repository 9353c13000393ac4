#!/usr/bin/env bash
# Installs what the benchmark needs (pt-table-sync too, when it can), builds it
# in build-bench/ (Release) and runs replication_bench with the given arguments,
# e.g.  bench/run.sh --rows 100000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --extras
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-bench" --target replication_bench cadprod_seed bench_proxy -j"$(nproc)"
exec "$root/build-bench/bench/replication_bench" "$@"
