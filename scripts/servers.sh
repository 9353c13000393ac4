#!/usr/bin/env bash
# Throwaway MariaDB servers on loopback: "central" and "branch".
#   servers.sh start DIR [lone]  start both (reuses DIR's data if present), write DIR/servers.env
#                          and DIR/replicador.cnf (a settings file for the tool, mode 0600);
#                          with "lone" also a second branch server, "lone", for the tests that
#                          change what a whole server sees, so that the others need not wait
#   servers.sh stop DIR    stop them
#   servers.sh status DIR  exit 0 when they answer
#   servers.sh restart-lone DIR  stop the lone branch and start it again on its port
# Ports are picked free at start; nothing outside DIR is touched. The branch
# offers TLS with a certificate of its own test CA (DIR/tls/ca.pem, for
# 127.0.0.1 and localhost); DIR/tls/other-ca.pem is a CA that did not sign
# it. The central offers no TLS; the lone branch offers the branch's.
set -euo pipefail

cmd=${1:?usage: servers.sh start|stop|status DIR}
dir=${2:?usage: servers.sh start|stop|status DIR}
lone=${3:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Below the range the kernel hands out to outgoing connections, so that a
# client socket cannot take the port between the check and the bind.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Htln "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; return 1
}

client() { # client NAME SQL...
  local n=$1; shift
  mariadb --no-defaults -uroot -S "$dir/$n/mysqld.sock" "$@"
}

alive() { client "$1" -e 'select 1' >/dev/null 2>&1; }

make_tls() {
  local t="$dir/tls"
  [ -f "$t/server-cert.pem" ] && [ -f "$t/other-ca.pem" ] && return 0
  rm -rf "$t"; mkdir -p "$t"
  (
    cd "$t"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Replicador test CA" \
      -keyout ca-key.pem -out ca.pem
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Another test CA" \
      -keyout other-ca-key.pem -out other-ca.pem
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server-key.pem -out server.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 \
      -extfile server.ext -out server-cert.pem
  ) >"$dir/tls.log" 2>&1 || { cat "$dir/tls.log" >&2; return 1; }
}

start_one() { # start_one NAME PORT PASSWORD [SERVER OPTION...]
  local n=$1 port=$2 pw=$3 d="$dir/$1"
  shift 3
  if [ ! -d "$d/data/mysql" ]; then
    rm -rf "$d"; mkdir -p "$d"
    mariadb-install-db --no-defaults --datadir="$d/data" --user=root \
      --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1 ||
      { cat "$d/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --datadir="$d/data" --socket="$d/mysqld.sock" \
    --pid-file="$d/mysqld.pid" --log-error="$d/error.log" --user=root \
    --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=512M --innodb-log-file-size=256M \
    --max-allowed-packet=64M --max-connections=500 --skip-log-bin \
    --innodb-buffer-pool-dump-at-shutdown=OFF --innodb-buffer-pool-load-at-startup=OFF \
    `# throwaway data: no flush per commit, no doublewrite, no stored statistics, one tablespace` \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --innodb-stats-persistent=OFF \
    --innodb-file-per-table=OFF "$@" >/dev/null 2>&1 &
  for _ in $(seq 1 150); do
    alive "$n" && break
    if ! kill -0 $! 2>/dev/null; then tail -20 "$d/error.log" >&2; return 1; fi
    sleep 0.2
  done
  alive "$n" || { echo "$n server did not start" >&2; tail -20 "$d/error.log" >&2; return 1; }
  client "$n" <<SQL
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS beleza CHARACTER SET utf8mb4;
SQL
}

# Stops the named servers together: each one's shutdown is mostly waiting.
stop_servers() {
  local n pids=()
  for n in "$@"; do
    [ -f "$dir/$n/mysqld.pid" ] || continue
    pids+=("$(cat "$dir/$n/mysqld.pid")")
    kill "${pids[-1]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  for n in "$@"; do rm -f "$dir/$n/mysqld.pid"; done
}

case $cmd in
  start)
    if alive central && alive branch && { [ -z "$lone" ] || alive lone; } && [ -f "$dir/servers.env" ]; then
      exit 0
    fi
    stop_servers central branch lone
    pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    # Another program may still bind a port found free: try a few.
    for _ in 1 2 3; do cport=$(free_port); start_one central "$cport" "$pw" && break; done
    alive central || exit 1
    make_tls
    tls=(--ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server-cert.pem" --ssl-key="$dir/tls/server-key.pem")
    for _ in 1 2 3; do bport=$(free_port); start_one branch "$bport" "$pw" "${tls[@]}" && break; done
    alive branch || exit 1
    lport=
    if [ -n "$lone" ]; then
      for _ in 1 2 3; do lport=$(free_port); start_one lone "$lport" "$pw" "${tls[@]}" && break; done
      alive lone || exit 1
    fi
    umask 077
    cat >"$dir/servers.env" <<ENV
CENTRAL_PORT=$cport
BRANCH_PORT=$bport
CENTRAL_SOCKET=$dir/central/mysqld.sock
BRANCH_SOCKET=$dir/branch/mysqld.sock
LONE_PORT=$lport
CONFIG=$dir/replicador.cnf
TLS_CA=$dir/tls/ca.pem
TLS_OTHER_CA=$dir/tls/other-ca.pem
ENV
    cat >"$dir/replicador.cnf" <<CNF
[central]
host=127.0.0.1
port=$cport
database=beleza
user=root
password=$pw

[juazeiro]
host=127.0.0.1
port=$bport
database=beleza
user=root
password=$pw
CNF
    chmod 600 "$dir/servers.env" "$dir/replicador.cnf"
    echo "central on 127.0.0.1:$cport, branch on 127.0.0.1:$bport (data in $dir)"
    ;;
  restart-lone)
    # Stops the lone branch and starts it again on its port, data kept: a
    # server restarted under a run.
    . "$dir/servers.env"
    pw=$(sed -n 's/^password=//p' "$dir/replicador.cnf" | head -1)
    stop_servers lone
    start_one lone "$LONE_PORT" "$pw" --ssl-ca="$dir/tls/ca.pem" \
      --ssl-cert="$dir/tls/server-cert.pem" --ssl-key="$dir/tls/server-key.pem"
    ;;
  stop) stop_servers central branch lone ;;
  status) alive central && alive branch ;;
  *) echo "usage: servers.sh start|stop|status|restart-lone DIR [lone]" >&2; exit 2 ;;
esac
