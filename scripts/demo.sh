#!/usr/bin/env bash
# The demo, on a fresh Debian 12 machine as root: installs what is missing,
# builds, starts two throwaway MariaDB servers (central and branch) with their
# data in demo-data/ at the top of the repository, fills them with a sample
# catalogue on the first run, and opens the window on them. Without a display
# it runs the same replication headless (--run).
#   bash scripts/demo.sh           run the demo (a second run reuses demo-data/)
#   bash scripts/demo.sh --fresh   stop the demo servers and start over from empty
# Stop the servers afterwards with: bash scripts/servers.sh stop demo-data/servers
set -euo pipefail

cd "$(dirname "$0")/.."
data=demo-data/servers
products=3000

if [ "${1:-}" = "--fresh" ]; then
  [ -d "$data" ] && bash scripts/servers.sh stop "$data"
  rm -rf demo-data
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ReplicadorMarivel cadprod_seed

bash scripts/servers.sh start "$data"
config=$data/replicador.cnf
# shellcheck source=/dev/null
. "$data/servers.env"

central_count=$(mariadb --no-defaults -uroot -S "$CENTRAL_SOCKET" -N beleza \
  -e 'select count(*) from cadprod' 2>/dev/null || echo 0)
if [ "$central_count" = 0 ]; then
  echo "Filling the central cadprod with $products sample products..."
  build/sample/cadprod_seed --config "$config" --group central --rows "$products" --seed 7 --quiet
  # Every 60th product is already on the branch, at other prices.
  build/sample/cadprod_seed --config "$config" --group juazeiro --rows "$products" --seed 7 \
    --every 60 --perturb --quiet
else
  echo "Reusing the demo data in $(pwd)/demo-data ($central_count central products)."
fi

stop_hint="Stop the demo servers with: bash scripts/servers.sh stop $data"
echo
echo "Settings file: $config (central on port $CENTRAL_PORT, branch on port $BRANCH_PORT)"
echo "Data kept in $(pwd)/demo-data; a second demo run reuses it (--fresh starts over)."
echo "$stop_hint"
echo

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the window: click \"Atualizar\" and answer the question."
  status=0
  build/app/ReplicadorMarivel --config "$config" || status=$?
else
  echo "No display (DISPLAY and WAYLAND_DISPLAY are empty): running the replication headless (--run)."
  status=0
  build/app/ReplicadorMarivel --run --config "$config" || status=$?
  branch_count=$(mariadb --no-defaults -uroot -S "$BRANCH_SOCKET" -N beleza \
    -e 'select count(*) from cadprod')
  echo "The branch now holds $branch_count products."
fi
echo
echo "$stop_hint"
exit "$status"
