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
# The longest differential tests run the same core code as on Linux and
# take 30-55 s each under Wine.
slow='Differential.RefusedStatementInAnyBatch:Comparison.ChecksumsNeverFindSameWhatTheFullRowFindsDifferent'
excluded="$unix_socket:$ca_file:$wire:$slow"

servers=$out/test-servers
export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
xvfb=
stop() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  bash scripts/servers.sh stop "$servers" --owner $$ >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$out/wine-stages wineserver -k >/dev/null 2>&1 || true
}
trap stop EXIT
# The servers start while Wine makes its prefix: each is mostly waiting.
bash scripts/servers.sh start "$servers" lone --owner $$ >/dev/null &
starting=$!
export REPLICADOR_TEST_SERVERS=$servers
# The first start makes the prefix; the executables' stages beside the
# shards get a copy of their own (a window's stage restarts its wineserver).
$wine cmd /c exit >/dev/null 2>&1 || true
wineserver -w
rm -rf "$out/wine-stages"
cp -a "$WINEPREFIX" "$out/wine-stages"
wait "$starting" || { echo "the test servers did not start" >&2; exit 1; }

logs=$out/test-logs
rm -rf "$logs"; mkdir -p "$logs"
shards=$(( $(nproc) * 2 )); [ "$shards" -le 8 ] || shards=8
pids=()
shard() { # shard LOG EXE N I: one shard of EXE's tests; fails unless GoogleTest says all passed
  local log=$1 exe=$2 n=$3 i=$4 try
  for try in 1 2; do
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i $wine "$exe" --gtest_filter="-$excluded" --gtest_color=no \
      >"$log" 2>&1 || true
    tr -d '\r' <"$log" | grep -q '^\[  PASSED  \] [0-9]* tests\?\.$' &&
      ! tr -d '\r' <"$log" | grep -q '^\[  FAILED  \]' && return 0
    # Wine 8's Schannel now and then dereferences a null pointer in
    # QueryContextAttributes under a TLS connection (every time, when a
    # connection was cut in the middle of its handshake, which the program
    # now avoids but for a window that closes): that crash, and only that
    # one, earns the shard a second try.
    grep -q 'in secur32' "$log" && grep -q '^Unhandled exception' "$log" || return 1
    [ "$try" = 2 ] || { echo "note: $(basename "$log" .log) crashed in Wine's Schannel; again" >&2; mv "$log" "$log.crash"; }
  done
  return 1
}
run() { # run NAME EXE [SHARDS]
  local name=$1 exe=$2 n=${3:-1} i
  for ((i = 0; i < n; i++)); do
    shard "$logs/$name.$i.log" "$exe" "$n" "$i" &
    pids+=($!)
  done
}
start=$(date +%s)
run replication_test "$out/replication/replication_test.exe" "$shards"
run db_test "$out/db/db_test.exe" 2
run replication_unit_test "$out/replication/replication_unit_test.exe"
run sample_seed_test "$out/sample/sample_seed_test.exe"
run sample_command_line_test "$out/sample/sample_command_line_test.exe"
run platform_test "$out/platform/platform_test.exe"
# The executables themselves, on the servers' own settings, beside the
# shards in a Wine prefix of their own.
stages() {
  export WINEPREFIX=$out/wine-stages
  failed=0
  settings=$servers/replicador.cnf
  sql() { mariadb --no-defaults -uroot -S "$servers/$1/mysqld.sock" -N -e "$2"; }
  check() { # check WHAT COMMAND...: the command must succeed
    local what=$1; shift
    if "$@" >"$logs/$what.log" 2>&1; then echo "ok: $what"; else echo "FAILED: $what (log: $logs/$what.log)" >&2; failed=1; fi
  }
  expect_status() { # expect_status WANT ARGS...: the console twin ends with WANT
    local want=$1 got=0; shift
    $wine "$out/app/ReplicadorMarivel.com" "$@" || got=$?
    [ "$got" -eq "$want" ] || { echo "exit status $got, not $want" >&2; return 1; }
  }
  sql central "drop table if exists beleza.cadprod"
  sql branch "drop table if exists beleza.cadprod"
  $wine "$out/sample/cadprod_seed.exe" --config "$settings" --group central --rows 3000 >/dev/null
  $wine "$out/sample/cadprod_seed.exe" --config "$settings" --group juazeiro --rows 0 >/dev/null
  check console-run expect_status 0 --run --config "$settings"
  check console-preview expect_status 0 --preview --config "$settings"
  check console-missing-settings expect_status 2 --run --config "$servers/none.cnf"
  check console-unknown-option expect_status 2 --no-such-option
  # Wine's ReportEventW is a stub: it writes each event's text (its first 300
  # characters, accents as \00e3) on the eventlog channel, error or warning.
  event_log() { # event_log WANT ARGS...: the run ends with WANT; 0 leaves no event, another an error
    local want=$1 got=0; shift
    WINEDEBUG=-all,err+eventlog,warn+eventlog $wine "$out/app/ReplicadorMarivel.com" "$@" >"$logs/event-log.$want.out" 2>&1 || got=$?
    tr -d '\r' <"$logs/event-log.$want.out"
    [ "$got" -eq "$want" ] || { echo "exit status $got, not $want" >&2; return 1; }
    if [ "$want" -eq 0 ]; then
      ! grep -q ':eventlog:ReportEventW' "$logs/event-log.$want.out" || { echo "a done run left an event" >&2; return 1; }
    else
      grep -q '^[0-9a-f]*:err:eventlog:ReportEventW L"arquivo de configura\\00e7\\00e3o .*none\.cnf: n\\00e3o existe' \
        "$logs/event-log.$want.out" || { echo "no error event with the failure" >&2; return 1; }
    fi
  }
  check console-event-log-done event_log 0 --run --quiet --config "$settings"
  check console-event-log-failed event_log 2 --run --config "$servers/none.cnf"
  # Ctrl-C (Wine hands SIGINT to the console's handlers as CTRL_C_EVENT) while
  # the run waits on a branch table another session holds: interrupted, 1.
  ctrl_c() {
    sql branch "update beleza.cadprod set descricao = 'antes' where codprod < 100"
    mariadb --no-defaults -uroot -S "$servers/branch/mysqld.sock" beleza \
      -e "lock tables cadprod write; select sleep(30)" >/dev/null 2>&1 &
    local locker=$! run got=0
    sleep 1
    $wine "$out/app/ReplicadorMarivel.com" --run --config "$settings" >"$logs/ctrl-c.out" 2>&1 &
    run=$!
    # Once the run waits on the table: before, the console has no handler yet.
    for _ in $(seq 1 300); do
      [ "$(sql branch "select count(*) from information_schema.processlist where state like 'Waiting for table%'")" = 0 ] ||
        break
      sleep 0.1
    done
    sleep 0.5
    kill -INT "$run"
    wait "$run" || got=$?
    local id
    for id in $(sql branch "select id from information_schema.processlist where state = 'User sleep'"); do
      sql branch "kill $id" || true
    done
    wait "$locker" || true
    cat "$logs/ctrl-c.out"
    [ "$got" -eq 1 ] && grep -q 'Interrompido entre dois produtos' "$logs/ctrl-c.out"
  }
  check console-ctrl-c ctrl_c
  wineserver -w

  # The window under Xvfb: opened, measured, "Atualizar" clicked, the question
  # answered, the branch read back, a screenshot kept.
  window() {
    local display=:$((90 + RANDOM % 100)) fb=$out/xvfb w box
    rm -rf "$fb"; mkdir -p "$fb"
    Xvfb "$display" -screen 0 1280x1024x24 -fbdir "$fb" -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    sleep 1
    # Before Wine's first call with it: a wineserver started without a display
    # gives later windows no screen.
    wineserver -k >/dev/null 2>&1 || true
    export DISPLAY=$display
    sql branch "truncate table beleza.cadprod"
    $wine "$out/app/ReplicadorMarivel.exe" --config "$settings" &
    w=$(timeout 60 xdotool search --sync --onlyvisible --name '^REPLICADOR MARIVEL$' | head -n 1)
    sleep 1  # shown and placed, even on a loaded machine
    local geometry
    geometry=$(xdotool getwindowgeometry "$w")
    echo "$geometry"
    grep -q 'Geometry: 589x202' <<<"$geometry" || { echo "not 589x202 at 96 dpi" >&2; return 1; }
    xdotool mousemove --window "$w" 48 20 click 1
    box=$(timeout 30 xdotool search --sync --onlyvisible --name '^Atenção$' | head -n 1)
    [ -n "$box" ] || { echo "no question after the click" >&2; return 1; }
    sleep 0.5
    xdotool key --window "$box" Return
    for _ in $(seq 1 300); do
      [ "$(sql branch 'select count(*) from beleza.cadprod')" = 3000 ] && break
      sleep 0.1
    done
    sleep 1  # the summary painted
    [ "$(sql branch 'select count(*) from beleza.cadprod')" = 3000 ] || { echo "the branch was not written" >&2; return 1; }
    local x y
    read -r x y < <(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' <<<"$geometry")
    python3 scripts/xwd-to-png.py "$fb/Xvfb_screen0" "$x" "$y" 589 202 "$out/window.png"
    echo "screenshot: $out/window.png"
    wineserver -k >/dev/null 2>&1 || true
    # At 144 dpi the same layout, scaled by one and a half.
    local desktop='HKCU\Control Panel\Desktop'
    $wine reg add "$desktop" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
    wineserver -w
    $wine "$out/app/ReplicadorMarivel.exe" --config "$settings" &
    w=$(timeout 60 xdotool search --sync --onlyvisible --name '^REPLICADOR MARIVEL$' | head -n 1)
    sleep 1
    geometry=$(xdotool getwindowgeometry "$w")
    echo "at 144 dpi: $geometry"
    wineserver -k >/dev/null 2>&1 || true
    $wine reg add "$desktop" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null
    wineserver -w
    grep -q 'Geometry: 884x303' <<<"$geometry" || { echo "not 884x303 at 144 dpi" >&2; return 1; }
    kill "$xvfb" && xvfb=
    unset DISPLAY
  }
  check window window

  # The installer: installed silently, the installed program run once, removed;
  # a user's settings stay.
  installer() {
    local version msi appdata
    version=$(sed -n 's/^project(ReplicadorMarivel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    msi=$(winepath -w "$out/ReplicadorMarivel-$version-x64.msi")
    $wine msiexec /i "$msi" /qn
    # The event source, worded by EventCreate.exe's messages; gone on removal.
    local source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ReplicadorMarivel'
    $wine reg query "$source" /v EventMessageFile | tr -d '\r' | grep -qi 'REG_SZ *C:\\windows\\system32\\EventCreate\.exe$' ||
      { echo "no event source registered" >&2; return 1; }
    local installed='C:\Program Files\ReplicadorMarivel'
    $wine "$installed\ReplicadorMarivel.com" --run --config "$settings"
    # On the system PATH: a prompt finds the console twin by its name.
    $wine cmd /c "ReplicadorMarivel --version" | tr -d '\r' | grep -q '^ReplicadorMarivel [0-9.]*$' ||
      { echo "ReplicadorMarivel is not found at a cmd prompt" >&2; return 1; }
    [ -f "$WINEPREFIX/drive_c/Program Files/ReplicadorMarivel/README.md" ] || { echo "no README installed" >&2; return 1; }
    find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/ReplicadorMarivel.lnk' | grep -q . ||
      { echo "no Start-menu shortcut" >&2; return 1; }
    appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/ReplicadorMarivel"
    mkdir -p "$appdata" && echo "[central]" >"$appdata/replicador.cnf"
    # A newer version over it (its third field one more: Windows Installer
    # compares no further): one entry left under Uninstall, the newer's, the
    # settings kept.
    local major minor build rest newer uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
    IFS=. read -r major minor build rest <<<"$version"
    newer=$major.$minor.$((build + 1)).${rest:-0}
    (cd "$root" && wixl -a x64 -D Version="$newer" -D Source=. -D Build="${out#"$root"/}" -o "$out/upgrade-test.msi" \
      app/ReplicadorMarivel.wxs && bash scripts/msi-path.sh "$out/upgrade-test.msi")
    $wine msiexec /i "$(winepath -w "$out/upgrade-test.msi")" /qn
    # Wine's reg has no /f: every entry read, the version of each of ours.
    local versions
    versions=$($wine reg query "$uninstall" /s | tr -d '\r' | awk '
      /^HKEY/ { if (ours) print version; ours = 0; version = "" }
      $1 == "DisplayName" && $3 == "ReplicadorMarivel" { ours = 1 }
      $1 == "DisplayVersion" { version = $3 }
      END { if (ours) print version }')
    [ "$versions" = "$newer" ] ||
      { echo "entries under Uninstall after the upgrade: [${versions//$'\n'/, }], not [$newer]" >&2; return 1; }
    [ -f "$appdata/replicador.cnf" ] || { echo "the upgrade took the user's settings" >&2; return 1; }
    msi=$(winepath -w "$out/upgrade-test.msi")
    $wine msiexec /x "$msi" /qn
    ! $wine reg query "$source" >/dev/null 2>&1 || { echo "removing left the event source" >&2; return 1; }
    ! $wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH | grep -qi ReplicadorMarivel ||
      { echo "removing left the folder on PATH" >&2; return 1; }
    [ ! -e "$WINEPREFIX/drive_c/Program Files/ReplicadorMarivel/ReplicadorMarivel.exe" ] || { echo "not removed" >&2; return 1; }
    [ -f "$appdata/replicador.cnf" ] || { echo "removing took the user's settings" >&2; return 1; }
  }
  check installer installer
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  return "$failed"
}
stages >"$logs/stages.out" 2>&1 &
stages_pid=$!
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
wait "$stages_pid" || failed=1
cat "$logs/stages.out"

passed=$(cat "$logs"/*.log | tr -d '\r' | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' | awk '{n += $1} END {print n + 0}')
echo "Windows tests under Wine: ${passed:-0} passed in $(( $(date +%s) - start )) s (logs in $logs)"
if [ "$failed" -ne 0 ]; then
  cat "$logs"/*.log | tr -d '\r' | grep -E '^\[  FAILED  \]' | sort -u >&2
  exit 1
fi
