#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it holds
# and what it declares, without installing it; then lintian's verdict.
#   check-package.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
version=${2:?version}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for tool in lintian desktop-file-validate groff man; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/replicador-marivel_"$version"_*.deb)
echo "built $(basename "$deb")"

fail=0
doc=./usr/share/doc/replicador-marivel
units=./usr/lib/systemd/user
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/ReplicadorMarivel \
         ./usr/share/applications/ReplicadorMarivel.desktop \
         ./usr/share/icons/hicolor/scalable/apps/ReplicadorMarivel.svg \
         ./usr/share/icons/hicolor/256x256/apps/ReplicadorMarivel.png \
         ./usr/share/man/man1/ReplicadorMarivel.1.gz \
         $doc/README.md $doc/replicador.cnf.example $doc/copyright $doc/changelog.gz \
         $units/replicador-marivel.service $units/replicador-marivel.timer; do
  grep -qxF "$f" <<<"$contents" || { echo "missing from the package: $f"; fail=1; }
done
# Nothing but the program's own files: no tests, no benchmark, nothing in /etc.
if grep -v -e '^\./$' -e '^\./usr/' <<<"$contents"; then echo "files outside /usr"; fail=1; fi
if grep -E 'test|bench|seed' <<<"$contents"; then echo "test or benchmark files in the package"; fail=1; fi
# The units are each user's to enable: the package turns none on.
if grep -F '.wants/' <<<"$contents"; then echo "the package enables a unit"; fail=1; fi

[ "$(dpkg-deb -f "$deb" Package)" = replicador-marivel ] || { echo "wrong package name"; fail=1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "wrong version"; fail=1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declared=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libstdc++6 libmariadb3 libssl3 libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -qxF "$lib" <<<"$declared" || { echo "not declared: $lib"; fail=1; }
done

root=$out/root
dpkg-deb -x "$deb" "$root"

desktop-file-validate "$root/usr/share/applications/ReplicadorMarivel.desktop" ||
  { echo "the desktop entry is not valid"; fail=1; }

# The manual page: the written one, every option in it, rendered without a
# warning, its accents intact and this version in its footer.
page=$root/usr/share/man/man1/ReplicadorMarivel.1.gz
man=$(gzip -dc "$page")
for option in run preview branch no-branch quiet json all config help version; do
  grep -qF -- "\\-\\-${option//-/\\-}" <<<"$man" || { echo "the manual page lacks --$option"; fail=1; }
done
warnings=$( {
  gzip -dc "$page" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null
} 2>&1)
[ -z "$warnings" ] || { echo "the manual page renders with warnings:"; echo "$warnings"; fail=1; }
text=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -P-cbou 2>/dev/null)
for section in NOME SINOPSE DESCRIÇÃO OPÇÕES ARQUIVOS AMBIENTE 'CÓDIGOS DE SAÍDA' EXEMPLOS 'VEJA TAMBÉM'; do
  grep -qx "$section" <<<"$text" || { echo "the manual page lacks its section $section (or lost its accents)"; fail=1; }
done
grep -qF "ReplicadorMarivel $version" <<<"$text" || { echo "the manual page does not name version $version"; fail=1; }

# The changelog's latest entry is this version's; the copyright file is
# machine-readable.
logged=$(gzip -dc "$root/$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1) || true
[ "$logged" = "$version" ] || { echo "changelog.gz: latest entry $logged, not $version"; fail=1; }
head -1 "$root/$doc/copyright" |
  grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  { echo "copyright: not in the machine-readable format"; fail=1; }

# The units as systemd reads them, against the package's own program and
# manual page rather than whatever this machine has installed.
service=$root/$units/replicador-marivel.service
grep -qx 'ExecStart=/usr/bin/ReplicadorMarivel --run --quiet' "$service" ||
  { echo "the service does not run ReplicadorMarivel --run --quiet"; fail=1; }
if command -v systemd-analyze >/dev/null; then
  mkdir "$out/units"
  sed "s|=/usr/bin/ReplicadorMarivel|=$root/usr/bin/ReplicadorMarivel|" "$service" >"$out/units/replicador-marivel.service"
  cp "$root/$units/replicador-marivel.timer" "$out/units/"
  MANPATH=$root/usr/share/man systemd-analyze verify "$out/units/replicador-marivel.service" \
    "$out/units/replicador-marivel.timer" || { echo "systemd-analyze verify refused the units"; fail=1; }
else
  echo "note: systemd-analyze missing, the units were not verified"
fi

# lintian, all it says; any error fails the check. As root it runs as nobody:
# it reads an archive from outside and needs no privileges.
chmod 755 "$out"
as=()
[ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1 || as=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent)
start=$SECONDS
status=0
report=$("${as[@]}" lintian --display-info "$deb" 2>&1) || status=$?
echo "lintian ($((SECONDS - start)) s):"
[ -z "$report" ] || echo "$report"
if grep -q '^E: ' <<<"$report" || [ "$status" -ne 0 ]; then echo "lintian found errors (status $status)"; fail=1; fi
exit $fail
