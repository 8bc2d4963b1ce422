# shellcheck shell=bash
# The set-up of the benchmarks that run workloads on a mounted pool; they
# source this file (it does nothing run by itself): the checks for the builds
# and the tarball's source, a work folder of their own that goes when the
# script ends, with everything still mounted in it, and a fresh pool mounted
# in that folder.

# Ends the script unless every build folder given holds teskar-mount.
require_builds() {
  local b
  for b in "$@"; do
    [ -x "$b/bin/teskar-mount" ] || { echo "build $b first (scripts/demo does)" >&2; exit 1; }
  done
}

# Ends the script unless /usr/include/linux, the tarball's source, is there.
require_linux_headers() {
  [ -d /usr/include/linux ] || { echo "/usr/include/linux is missing: install linux-libc-dev" >&2; exit 1; }
}

# Makes $work, the folder `$1`.XXXXXX in $TESKAR_BENCH_DIR (by default the
# build folder $2), by its full path, with a drive root of its own. When the
# script ends, a mount still running is stopped, whatever else is mounted in
# the folder is taken off, and the folder is removed.
make_work_folder() {
  work=$(mktemp -d "${TESKAR_BENCH_DIR:-$2}/$1.XXXXXX")
  work=$(cd "$work" && pwd -P)  # as /proc/self/mountinfo names it
  export TESKAR_DRIVE_ROOT="$work/drives"
  trap cleanup EXIT
}

mount_pid=""
# Stops the teskar-mount started last (an interrupt, as a user's Ctrl+C) and
# waits for its end.
stop_mount() {
  [ -n "$mount_pid" ] || return 0
  kill -INT "$mount_pid" 2>/dev/null || true
  wait "$mount_pid" 2>/dev/null || true
  mount_pid=""
}
cleanup() {
  stop_mount
  local point
  while read -r point; do
    fusermount3 -u -z "$point" 2>/dev/null || true
  done < <(awk -v top="$work/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo)
  rm -rf "$work"
}

# Formats a fresh pool of two 1 GiB members in $work (with the options of
# teskar-format in $format_options, none by default) and mounts it on
# $work/mnt with the teskar-format and teskar-mount of the bin folder $1
# and the mount options $2 (none when empty), the mount's output in file $3,
# and the further arguments (NAME=value) added to teskar-mount's
# environment; returns once the folder is served.
mount_pool() {
  local bin=$1 options=$2 log=$3
  shift 3
  rm -f "$work/a.img" "$work/b.img"
  # shellcheck disable=SC2086
  "$bin/teskar-format" ${format_options:-} 1024 "$work/a.img" "$work/b.img" >/dev/null
  mkdir -p "$work/mnt"
  env "$@" "$bin/teskar-mount" ${options:+-o "$options"} "$work/mnt" "$work/a.img" "$work/b.img" >"$log" 2>&1 &
  mount_pid=$!
  for _ in $(seq 100); do grep -q " $work/mnt " /proc/self/mountinfo && break; sleep 0.1; done
  grep -q " $work/mnt " /proc/self/mountinfo || { cat "$log" >&2; exit 1; }
}
