#!/usr/bin/env bash
# The servers script acts only on its own servers: planted PIDs of live
# processes survive its stop and its start, a set held by one run is left
# alone by another, the port range is the one asked for, and a crash fails
# the stop with its report. Works in a folder of its own; exits non-zero on
# the first broken expectation.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/servers.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/servers-test.XXXXXX")
dir=$work/servers
strangers=() runs=()
cleanup() {
  for p in "${strangers[@]}" "${runs[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
  bash "$script" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
alive() { kill -0 "$1" 2>/dev/null; }
server_pid() { tr -dc '0-9' <"$dir/$1/mysqld.pid"; }

# Processes of this user that a stale pid file could name: one that ignores
# TERM, one that obeys it, and one called mariadbd on another data folder.
bash -c 'trap "" TERM; while :; do sleep 1; done' >/dev/null 2>&1 &
deaf=$!
sleep 1000 >/dev/null 2>&1 &
obedient=$!
mkdir -p "$work/bin"
cp "$(command -v bash)" "$work/bin/mariadbd"
"$work/bin/mariadbd" -c 'while :; do sleep 1; done' mariadbd --datadir="$work/elsewhere" >/dev/null 2>&1 &
namesake=$!
strangers=("$deaf" "$obedient" "$namesake")

plant() {
  mkdir -p "$dir/central" "$dir/branch" "$dir/lone"
  echo "$deaf" >"$dir/central/mysqld.pid"
  echo "$obedient" >"$dir/branch/mysqld.pid"
  echo "$namesake" >"$dir/lone/mysqld.pid"
}
survived() { # survived WHAT
  for p in "${strangers[@]}"; do alive "$p" || fail "$1: process $p was killed"; done
}

# A stop on a set that is down, each pid file naming a stranger.
plant
out=$(bash "$script" stop "$dir" 2>&1) || fail "stop with stale pid files: $out"
survived "stop"
[ "$(grep -c 'left alone, the stale file removed' <<<"$out")" = 3 ] || fail "stop did not say so thrice: $out"
[ ! -e "$dir/central/mysqld.pid" ] || fail "stop kept a stale pid file"
echo "ok: stop leaves three strangers alone"

# A start on such a set, then a stop of the servers it started.
plant
out=$(REPLICADOR_TEST_PORTS=45000-45999 bash "$script" start "$dir" lone 2>&1) || fail "start: $out"
survived "start"
. "$dir/servers.env"
for p in "$CENTRAL_PORT" "$BRANCH_PORT" "$LONE_PORT"; do
  { [ "$p" -ge 45000 ] && [ "$p" -le 45999 ]; } || fail "port $p outside REPLICADOR_TEST_PORTS"
done
central=$(server_pid central)
alive "$central" || fail "no central server after start"
# A server's start empties its tmpdir: none shares another's.
for n in central branch lone; do
  got=$(mariadb --no-defaults -uroot -S "$dir/$n/mysqld.sock" -N -e 'select @@tmpdir')
  [ "$got" = "$dir/$n/tmp" ] || fail "the $n server's tmpdir is $got"
done
echo "ok: start leaves them alone too, ports in 45000-45999, a tmpdir each"

# Held by one run (a process standing in for its CTest), refused to another.
sleep 1000 &
first=$!
sleep 1000 &
second=$!
strangers+=("$second")
runs=("$first")
bash "$script" start "$dir" lone --owner "$first" >/dev/null || fail "the first run's start"
before=$(cat "$dir/servers.env" "$dir/replicador.cnf")
out=$(bash "$script" start "$dir" lone --owner "$second" 2>&1) && fail "a second run's start was not refused"
grep -q "belong to another run, still going (process $first" <<<"$out" || fail "the refusal: $out"
out=$(bash "$script" stop "$dir" --owner "$second" 2>&1) && fail "a second run's stop was not refused"
out=$(bash "$script" stop "$dir" 2>&1) && fail "a stop by hand was not refused while the run lives"
[ "$before" = "$(cat "$dir/servers.env" "$dir/replicador.cnf")" ] || fail "the refused calls changed the settings"
[ "$(server_pid central)" = "$central" ] && alive "$central" || fail "the refused calls touched the servers"
# Once the first run has ended the set is free: reused as it stands.
kill "$first"; wait "$first" 2>/dev/null || true
bash "$script" start "$dir" lone --owner "$second" >/dev/null || fail "start once the first run ended"
[ "$(server_pid central)" = "$central" ] || fail "the free set was restarted, not reused"
echo "ok: a set held by one run is refused to another, free once it ends"

# A server that crashed fails the stop, which shows its report.
kill -SEGV "$central"
for _ in $(seq 1 100); do alive "$central" || break; sleep 0.1; done
out=$(bash "$script" stop "$dir" --owner "$second" 2>&1) && fail "stop after a crash succeeded"
grep -q "the central server in $dir/central crashed" <<<"$out" && grep -q 'got signal 11' <<<"$out" ||
  fail "the crash report: $out"
for n in branch lone; do [ ! -e "$dir/$n/mysqld.pid" ] || fail "the $n server was not stopped"; done
survived "the last stop"
echo "ok: a crash fails the stop with its report"

out=$(REPLICADOR_TEST_PORTS=9-x bash "$script" start "$dir" 2>&1) && fail "a bad port range was taken"
grep -q 'REPLICADOR_TEST_PORTS=9-x is not a range' <<<"$out" || fail "the bad range's message: $out"
echo "ok: a bad port range is refused"
