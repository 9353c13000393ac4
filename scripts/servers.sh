#!/usr/bin/env bash
# Throwaway MariaDB servers on loopback: "central" and "branch".
#   servers.sh start DIR [lone] [--owner PID|parent]
#                          start both (reuses DIR's data if present), write DIR/servers.env
#                          and DIR/replicador.cnf (a settings file for the tool, mode 0600);
#                          with "lone" also a second branch server, "lone", for the tests that
#                          change what a whole server sees, so that the others need not wait
#   servers.sh stop DIR [--owner PID|parent]   stop them
#   servers.sh status DIR  exit 0 when they answer
#   servers.sh restart-lone DIR  stop the lone branch and start it again on its port
# Only DIR's own servers are ever signalled: a process of this user whose
# command line is mariadbd on DIR's data folder. A pid file naming anything
# else is stale: it is removed, with a line saying so, and the process left
# alone.
# --owner holds the set for a process's lifetime (`parent`: this script's
# parent, a CTest run): while that process lives, a start or stop by anyone
# else is refused and changes nothing, so that two runs never share or stop
# each other's servers. The set is free again once the owner has ended.
# Ports are picked free at start, from REPLICADOR_TEST_PORTS (LOW-HIGH) when
# set; nothing outside DIR is touched. Each server keeps its temporary files
# in its own folder and dumps core there if it crashes; `stop` fails, showing
# the crash report, when a server crashed since its start.
# The branch offers TLS with a certificate of its own test CA (DIR/tls/ca.pem,
# for 127.0.0.1 and localhost); DIR/tls/other-ca.pem is a CA that did not
# sign it. The central offers no TLS; the lone branch offers the branch's.
set -euo pipefail

usage="usage: servers.sh start|stop|status|restart-lone DIR [lone] [--owner PID|parent]"
cmd=${1:?$usage}
dir=${2:?$usage}
shift 2
lone= owner=
while (($#)); do
  case $1 in
    lone) lone=lone ;;
    --owner)
      owner=${2:?$usage}
      shift
      [ "$owner" != parent ] || owner=$PPID
      [[ $owner =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
      ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
me=$(basename "$0")

# One invocation at a time on DIR: two starts never race for its data.
# The servers must not inherit the lock (see start_one).
exec 9>>"$dir/.servers.lock"
flock -w 300 9 || { echo "$me: $dir is locked by another servers.sh for 5 minutes" >&2; exit 1; }

# The ports to pick from. By default below the range the kernel hands out to
# outgoing connections, so that a client socket cannot take the port between
# the check and the bind.
port_range() {
  local low high
  if [ -n "${REPLICADOR_TEST_PORTS:-}" ]; then
    if [[ ! $REPLICADOR_TEST_PORTS =~ ^([0-9]+)-([0-9]+)$ ]] ||
      ((BASH_REMATCH[1] < 1024 || BASH_REMATCH[2] > 65535 || BASH_REMATCH[1] > BASH_REMATCH[2])); then
      echo "$me: REPLICADOR_TEST_PORTS=$REPLICADOR_TEST_PORTS is not a range LOW-HIGH within 1024-65535" >&2
      return 1
    fi
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    return
  fi
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  echo "10000 $((low - 1))"
}

free_port() {
  local p range low high
  range=$(port_range) || return 1
  read -r low high <<<"$range"
  for _ in $(seq 1 200); do
    p=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if ! ss -Htln "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
  echo "$me: no free port found in $low-$high" >&2; return 1
}

client() { # client NAME SQL...
  local n=$1; shift
  mariadb --no-defaults -uroot -S "$dir/$n/mysqld.sock" "$@"
}

alive() { client "$1" -e 'select 1' >/dev/null 2>&1; }

# Whether PID is DIR's NAME server: a mariadbd of this user on its data folder.
is_own() { # is_own PID NAME
  local pid=$1 want="--datadir=$dir/$2/data" comm a args=()
  [ -O "/proc/$pid/cmdline" ] || return 1
  read -r comm <"/proc/$pid/comm" 2>/dev/null || return 1
  case $comm in mariadbd | mysqld) ;; *) return 1 ;; esac
  mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || return 1
  for a in "${args[@]:1}"; do [ "$a" != "$want" ] || return 0; done
  return 1
}

# The PIDs of DIR's NAME servers, with or without a pid file.
own_pids() { # own_pids NAME
  local f pid
  for f in /proc/[0-9]*/comm; do
    pid=${f#/proc/}; pid=${pid%/comm}
    is_own "$pid" "$1" && echo "$pid"
  done
  return 0
}

# The start time of a process (clock ticks after boot): with its PID, it
# names one process, never a later one that got the same number.
started_at() { # started_at PID
  local stat
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# The process that holds the set, if it still lives.
live_owner() {
  local pid since
  [ -f "$dir/owner" ] || return 0
  read -r pid since <"$dir/owner" || return 0
  [ -n "$pid" ] && [ -n "$since" ] && [ "$(started_at "$pid" 2>/dev/null)" = "$since" ] && echo "$pid"
  return 0
}

# Refuses (exit 1) when another process holds the set; takes it for `owner`.
claim() {
  local held
  held=$(live_owner)
  if [ -n "$held" ] && [ "$held" != "$owner" ]; then
    echo "$me: the servers in $dir belong to another run, still going (process $held:" \
      "$(tr '\0' ' ' <"/proc/$held/cmdline" 2>/dev/null | cut -c1-80)); nothing was" \
      "changed. Wait for it to end, or use another build tree." >&2
    exit 1
  fi
  if [ -n "$owner" ]; then
    local since
    since=$(started_at "$owner") || { echo "$me: there is no process $owner to hold the servers" >&2; exit 2; }
    echo "$owner $since" >"$dir/owner"
  elif [ -z "$held" ]; then
    rm -f "$dir/owner"
  fi
}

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
  # Temporary files in a folder of the server's own: a server starting
  # (mariadb-install-db's too) deletes every "#sql" file in its tmpdir, and
  # another server whose internal temporary table vanished between its
  # creation and its opening crashes (MariaDB 10.11, ha_maria::drop_table).
  if [ ! -d "$d/data/mysql" ]; then
    rm -rf "$d"; mkdir -p "$d/tmp"
    mariadb-install-db --no-defaults --datadir="$d/data" --tmpdir="$d/tmp" --user=root \
      --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1 ||
      { cat "$d/install.log" >&2; return 1; }
  fi
  rm -rf "$d/tmp"; mkdir -p "$d/tmp"
  # Where this start's part of the error log begins (see crashed).
  stat -c %s "$d/error.log" 2>/dev/null >"$d/error.log.start" || echo 0 >"$d/error.log.start"
  (
    ulimit -c unlimited 2>/dev/null || true
    exec mariadbd --no-defaults --datadir="$d/data" --socket="$d/mysqld.sock" \
      --pid-file="$d/mysqld.pid" --log-error="$d/error.log" --tmpdir="$d/tmp" --core-file \
      --user=root --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=512M --innodb-log-file-size=256M \
      --max-allowed-packet=64M --max-connections=500 --skip-log-bin \
      --innodb-buffer-pool-dump-at-shutdown=OFF --innodb-buffer-pool-load-at-startup=OFF \
      `# throwaway data: no flush per commit, no doublewrite, no stored statistics, one tablespace` \
      --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --innodb-stats-persistent=OFF \
      --innodb-file-per-table=OFF "$@"
  ) >/dev/null 2>&1 9>&- &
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

# Whether NAME's server crashed since its start: its crash report, and the
# core it left, are printed.
crashed() { # crashed NAME
  local d="$dir/$1" from=0 core kept
  [ -f "$d/error.log" ] || return 1
  [ ! -f "$d/error.log.start" ] || from=$(cat "$d/error.log.start")
  tail -c +"$((from + 1))" "$d/error.log" | grep -q 'got signal' || return 1
  echo "$me: the $1 server in $d crashed; its report:" >&2
  tail -c +"$((from + 1))" "$d/error.log" | sed -n '/got signal/,$p' | head -80 >&2
  # Kept beside its log, out of the data folder that a later start reuses.
  for core in "$d"/data/core*; do
    [ -f "$core" ] || continue
    kept="$d/$(basename "$core")-$(date +%Y%m%d-%H%M%S)"
    mv "$core" "$kept"
    echo "$me: its core: $kept" >&2
  done
  return 0
}

# Stops the named servers together: each one's shutdown is mostly waiting.
stop_servers() {
  local n pid file pids=() names=()
  for n in "$@"; do
    file="$dir/$n/mysqld.pid"
    if [ -f "$file" ]; then
      pid=$(tr -dc '0-9' <"$file")
      if [ -z "$pid" ] || [ ! -e "/proc/$pid" ]; then
        echo "$me: $file names no running process: the stale file removed" >&2
        rm -f "$file"
      elif ! is_own "$pid" "$n"; then
        echo "$me: $file names process $pid, which is not this folder's $n server:" \
          "left alone, the stale file removed" >&2
        rm -f "$file"
      fi
    fi
    for pid in $(own_pids "$n"); do
      pids+=("$pid"); names+=("$n")
      kill "$pid" 2>/dev/null || true
    done
  done
  local i
  for i in "${!pids[@]}"; do
    for _ in $(seq 1 150); do is_own "${pids[i]}" "${names[i]}" || break; sleep 0.1; done
    # Checked again: in 15 s the number may have passed to another process.
    ! is_own "${pids[i]}" "${names[i]}" || kill -9 "${pids[i]}" 2>/dev/null || true
  done
  for n in "$@"; do rm -f "$dir/$n/mysqld.pid"; done
}

case $cmd in
  start)
    claim
    port_range >/dev/null || exit 1
    if alive central && alive branch && { [ -z "$lone" ] || alive lone; } && [ -f "$dir/servers.env" ]; then
      exit 0
    fi
    stop_servers central branch lone
    pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    # Another program may still bind a port found free: try a few.
    for _ in 1 2 3; do cport=$(free_port) && start_one central "$cport" "$pw" && break; done
    alive central || exit 1
    make_tls
    tls=(--ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server-cert.pem" --ssl-key="$dir/tls/server-key.pem")
    for _ in 1 2 3; do bport=$(free_port) && start_one branch "$bport" "$pw" "${tls[@]}" && break; done
    alive branch || exit 1
    lport=
    if [ -n "$lone" ]; then
      for _ in 1 2 3; do lport=$(free_port) && start_one lone "$lport" "$pw" "${tls[@]}" && break; done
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
    failed=0
    crashed lone && failed=1
    stop_servers lone
    start_one lone "$LONE_PORT" "$pw" --ssl-ca="$dir/tls/ca.pem" \
      --ssl-cert="$dir/tls/server-cert.pem" --ssl-key="$dir/tls/server-key.pem"
    exit "$failed"
    ;;
  stop)
    claim
    failed=0
    for n in central branch lone; do crashed "$n" && failed=1; done
    stop_servers central branch lone
    rm -f "$dir/owner"
    exit "$failed"
    ;;
  status) alive central && alive branch ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
