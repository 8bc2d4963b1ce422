#!/bin/sh
# The tree `cmake --install` makes, in a temporary prefix: the programs run
# from there (teskarctl and mount.teskar find teskar-mount), every manual
# page renders without a warning, and bash completes the commands.
# Usage: install_test.sh <build folder>
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/teskar-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected="bin/teskar-check
bin/teskar-format
bin/teskar-mount
bin/teskar-scrub
bin/teskarctl
sbin/mount.teskar
share/bash-completion/completions/mount.teskar
share/bash-completion/completions/teskar-check
share/bash-completion/completions/teskar-format
share/bash-completion/completions/teskar-mount
share/bash-completion/completions/teskar-scrub
share/bash-completion/completions/teskarctl
share/man/man7/teskar.7
share/man/man8/mount.teskar.8
share/man/man8/teskar-check.8
share/man/man8/teskar-format.8
share/man/man8/teskar-mount.8
share/man/man8/teskar-scrub.8
share/man/man8/teskarctl.8"
found=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "installed files differ:
$found"
# mount(8) runs mount.fuse.teskar for a mount of type fuse.teskar (a remount).
[ "$(readlink "$prefix/sbin/mount.fuse.teskar")" = mount.teskar ] || fail "sbin/mount.fuse.teskar is not a link to mount.teskar"

for program in bin/teskar-check bin/teskar-format bin/teskar-mount bin/teskar-scrub bin/teskarctl sbin/mount.teskar; do
  name=${program#*/}
  version=$("$prefix/$program" --version) || fail "$name --version failed"
  case "$version" in "$name (Teskar) "*) ;; *) fail "$name --version printed: $version" ;; esac
done

# Rendered from the manual's root, as man(1) does, so that a page that
# includes another (".so") finds it.
cd "$prefix/share/man"
for page in man*/*; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^DESCRIPTION' || fail "$page renders without a description"
done
cd /

# The installed helper finds teskar-mount in ../bin and the pool's members.
work="$prefix/work"
mkdir -p "$work/mnt"
"$prefix/bin/teskar-format" 384 "$work/a.img" "$work/b.img" >/dev/null
TESKAR_DRIVE_ROOT="$work/drives" "$prefix/sbin/mount.teskar" -f "$work/a.img" "$work/mnt" ||
  fail "installed mount.teskar -f failed"

completions=$(bash -c '
  for f in "$1"/share/bash-completion/completions/*; do . "$f"; done
  complete -p teskarctl mount.teskar teskar-mount >/dev/null || exit 1
  COMP_WORDS=(teskarctl st); COMP_CWORD=1; _teskar; echo "${COMPREPLY[*]}"
  COMP_WORDS=(teskar-mount -o ro,al); COMP_CWORD=2; _teskar; echo "${COMPREPLY[*]}"
  COMP_WORDS=(teskar-format --v5-s); COMP_CWORD=1; _teskar; echo "${COMPREPLY[*]}"
' sh "$prefix") || fail "completion does not load"
[ "$completions" = "status
ro,allow_other
--v5-sized" ] || fail "completion offered: $completions"
echo "install tree complete"
