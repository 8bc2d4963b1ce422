#!/usr/bin/env bash
# Trees of the system copied into a version 7 pool and back, as Linux users
# copy them, each compared with its source in content, modes, owners,
# times, symbolic links and extended attributes (ACLs included), also after
# a remount; then the pool must check clean. Run as root (cp -a of /etc, a
# second user's ACL); takes a few minutes.
#
# Usage: tests/posix_round_trips.sh [build folder]   (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
bin="$build/bin"
for program in teskar-format teskar-mount teskar-check; do
  [ -x "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 1; }
done
for program in rsync getfacl setfacl git tar diff; do
  command -v "$program" >/dev/null || { echo "$program is missing: run scripts/deps" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }

work=$(mktemp -d)
M="$work/mnt"
mounted=0
cleanup() {
  [ "$mounted" -eq 0 ] || fusermount3 -u "$M" 2>/dev/null || umount -l "$M" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/drives" "$M"
chmod 700 "$work/drives"
export TESKAR_DRIVE_ROOT="$work/drives"

mount_pool() {
  "$bin/teskar-mount" "$M" "$work/a.img" "$work/b.img" >>"$work/mount.log" 2>&1 &
  for _ in $(seq 100); do mountpoint -q "$M" && { mounted=1; return; }; sleep 0.1; done
  cat "$work/mount.log" >&2
  exit 1
}
unmount_pool() {
  fusermount3 -u "$M"
  mounted=0
  for _ in $(seq 100); do pgrep -f "teskar-mount $M" >/dev/null || return 0; sleep 0.1; done
}

failures=0
expect_empty() {  # expect_empty WHAT OUTPUT
  if [ -n "$2" ]; then
    echo "FAIL $1:" >&2
    printf '%s\n' "$2" | head -20 >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

# What the comparisons read: every entry's mode, owner, group and path, and
# the size and link target of all but folders (whose sizes differ between
# file systems).
listing() {
  (cd "$1" && { find . ! -type d -printf '%M %u %g %s %l %p\n'; find . -type d -printf '%M %u %g %p\n'; } | sort)
}

"$bin/teskar-format" --v7 4096 "$work/a.img" "$work/b.img" >/dev/null
mount_pool

# rsync of a copy of the documentation (one file with an ACL and an
# attribute added), ACLs and attributes included, into the pool and
# back into a fresh folder.
doc="$work/doc"
cp -a /usr/share/doc "$doc"
setfacl -m u:65534:r "$doc/rsync/copyright"
setfattr -n user.round-trip -v kept "$doc/rsync/copyright"
rsync -aAX "$doc/" "$M/doc/"
rsync -aAX "$M/doc/" "$work/doc-back/"
expect_empty "rsync -aAX of $doc into the pool" "$(rsync -n -aAXi --checksum "$doc/" "$M/doc/")"
expect_empty "rsync -aAX back out of the pool" "$(rsync -n -aAXi --checksum "$doc/" "$work/doc-back/")"
expect_empty "ACL kept" "$(diff <(getfacl -p "$doc/rsync/copyright" | tail -n +2) \
  <(getfacl -p "$M/doc/rsync/copyright" | tail -n +2))"

# git clone of a local repository with symbolic links.
repo="$work/repo"
git init -q "$repo"
(cd "$repo" && mkdir -p src && echo code >src/a.c && ln -s src/a.c link && ln -s missing dangling &&
  chmod 755 src/a.c && git add -A && git -c user.name=t -c user.email=t@t commit -qm init)
git clone -q "$repo" "$M/clone"
expect_empty "git status of a clone with symbolic links" "$(git -C "$M/clone" status --porcelain)"

# tar -cpf of /usr/include and tar -xpf into the pool keep modes.
tar -cpf "$work/include.tar" -C /usr include
mkdir "$M/tar"
tar -xpf "$work/include.tar" -C "$M/tar"
expect_empty "tar -xp of /usr/include" "$(diff <(listing /usr/include) <(listing "$M/tar/include"))"

# cp -a of /etc.
cp -a /etc "$M/"
expect_empty "cp -a /etc: diff -r" "$(diff -r --no-dereference /etc "$M/etc" 2>&1)"
expect_empty "cp -a /etc: modes and owners" "$(diff <(listing /etc) <(listing "$M/etc"))"

# Everything again after a remount.
unmount_pool
mount_pool
expect_empty "after a remount: documentation" "$(rsync -n -aAXi --checksum "$doc/" "$M/doc/")"
expect_empty "after a remount: /usr/include" "$(diff <(listing /usr/include) <(listing "$M/tar/include"))"
expect_empty "after a remount: /etc" "$(diff <(listing /etc) <(listing "$M/etc"))"
expect_empty "after a remount: git status" "$(git -C "$M/clone" status --porcelain)"
unmount_pool

status=$("$bin/teskar-check" "$work/a.img" "$work/b.img" | grep '^status:')
[ "$status" = "status: CLEAN" ] && echo "ok   teskar-check: $status" || { echo "FAIL teskar-check: $status" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || { echo "$failures round trip(s) failed" >&2; exit 1; }
echo "every round trip kept the tree"
