#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it holds
# and what it declares, without installing it.
#   check-package.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
version=${2:?version}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/replicador-marivel_"$version"_*.deb)
echo "built $(basename "$deb")"

fail=0
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/ReplicadorMarivel \
         ./usr/share/applications/ReplicadorMarivel.desktop \
         ./usr/share/icons/hicolor/scalable/apps/ReplicadorMarivel.svg \
         ./usr/share/icons/hicolor/256x256/apps/ReplicadorMarivel.png \
         ./usr/share/man/man1/ReplicadorMarivel.1.gz \
         ./usr/share/doc/replicador-marivel/README.md \
         ./usr/share/doc/replicador-marivel/replicador.cnf.example; do
  grep -qxF "$f" <<<"$contents" || { echo "missing from the package: $f"; fail=1; }
done
# Nothing but the program's own files: no tests, no benchmark, nothing in /etc.
if grep -v -e '^\./$' -e '^\./usr/' <<<"$contents"; then echo "files outside /usr"; fail=1; fi
if grep -E 'test|bench|seed' <<<"$contents"; then echo "test or benchmark files in the package"; fail=1; fi

[ "$(dpkg-deb -f "$deb" Package)" = replicador-marivel ] || { echo "wrong package name"; fail=1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "wrong version"; fail=1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declared=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libstdc++6 libmariadb3 libssl3 libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -qxF "$lib" <<<"$declared" || { echo "not declared: $lib"; fail=1; }
done

man=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/ReplicadorMarivel.1.gz | gzip -dc)
grep -qF -- '\-\-run' <<<"$man" || { echo "the manual page lacks --run"; fail=1; }
grep -qF 'botão' <<<"$man" || { echo "the manual page lost its accents"; fail=1; }
exit $fail
