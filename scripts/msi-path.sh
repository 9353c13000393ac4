#!/usr/bin/env bash
# msi-path.sh MSI: the install folder appended to the system PATH on
# install and taken off on removal, so that `ReplicadorMarivel --run` works
# at a cmd prompt (App Paths serves only the Start menu and ShellExecute,
# not cmd). wixl 0.101 refuses <Environment>, so the Environment table and
# its two standard actions go in afterwards with msibuild.
set -euo pipefail
msi=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# "=-*": set on install, removed on removal, a system variable; "[~];"
# appends to what PATH holds, and only that part is removed.
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\nPath\t=-*Path\t[~];[INSTALLDIR]\tPrograms\n' \
  >"$work/Environment.idt"
msiinfo export "$msi" InstallExecuteSequence >"$work/InstallExecuteSequence.idt"
printf 'WriteEnvironmentStrings\t\t5200\nRemoveEnvironmentStrings\t\t3300\n' >>"$work/InstallExecuteSequence.idt"
msibuild "$msi" -i "$work/Environment.idt"
msibuild "$msi" -i "$work/InstallExecuteSequence.idt"
