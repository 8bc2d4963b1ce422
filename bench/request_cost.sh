#!/usr/bin/env bash
# What unpacking a tree costs through a mount: the FUSE requests the kernel
# sends (TESKAR_TEST_FUSE_DEBUG=1) and the durable member flushes
# (TESKAR_TEST_V4_TRACE_IO=1) per file for tar x of /usr/include/linux,
# without and with the writeback cache, and whether sync -f then succeeds.
# Given a second build folder (for example one of the previous version),
# it is measured in the same run on the same tarball as the baseline.
# Usage: bench/request_cost.sh [build folder] [baseline build folder]
#        (default: build/release, no baseline)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/mounted_pool.sh
source "$root/bench/mounted_pool.sh"
build="${1:-$root/build/release}"
baseline="${2:-}"
require_builds "$build" ${baseline:+"$baseline"}
build=$(cd "$build" && pwd)
[ -z "$baseline" ] || baseline=$(cd "$baseline" && pwd)
require_linux_headers

make_work_folder request-cost "$build"

cd "$work"
tar cf linux.tar -C /usr/include linux
files=$(tar tf linux.tar | grep -cv '/$')

# Prints requests and flushes per file for build $1 with mount options $2.
measure() {
  local log="$work/mount.log"
  mount_pool "$1/bin" "$2" "$log" TESKAR_TEST_FUSE_DEBUG=1 TESKAR_TEST_V4_TRACE_IO=1
  local requests0 flushes0 sync_result=ok
  requests0=$(grep -c 'opcode: ' "$log" || true)
  flushes0=$(grep -c ' sync ' "$log" || true)
  tar xf linux.tar -C mnt
  sync -f mnt 2>/dev/null || sync_result=failed
  stop_mount
  local requests flushes
  requests=$(( $(grep -c 'opcode: ' "$log" || true) - requests0 ))
  flushes=$(( $(grep -c ' sync ' "$log" || true) - flushes0 ))
  awk -v r="$requests" -v f="$flushes" -v n="$files" -v s="$sync_result" \
    'BEGIN { printf "%.2f requests, %.2f flushes per file, sync -f %s", r / n, f / n, s }'
}

echo "tar x of /usr/include/linux ($files files), until the unmount:"
for options in "" writeback; do
  line="  ${options:-default}: $(measure "$build" "$options")"
  [ -z "$baseline" ] || line="$line; baseline: $(measure "$baseline" "$options")"
  echo "$line"
done
