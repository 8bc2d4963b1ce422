#!/usr/bin/env bash
# Throughput of a raw member against dd on the same loop partition, in one
# run (needs root, losetup, partx and sgdisk):
#   - 256 MiB written through RawVolume in 1 MiB unbuffered writes, each with
#     its durable flush, against dd oflag=direct,dsync bs=1M (an fdatasync's
#     worth of durability per MiB); target ratio >= 0.75;
#   - the same 256 MiB read back in 1 MiB pieces against dd iflag=direct
#     bs=1M; target ratio >= 0.8.
# Each figure is the best of five runs, ours and dd's alternating.
# Usage: bench/raw_bench.sh [build folder]   (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
tool=$(find "$build" -name teskar-raw-bench -type f -perm -u+x | head -n 1)
[ -n "$tool" ] || { echo "build teskar-raw-bench in $build first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "raw_bench.sh needs root (loop devices)" >&2; exit 1; }

work=$(mktemp -d "${TESKAR_BENCH_DIR:-${TMPDIR:-/tmp}}/raw-bench.XXXXXX")
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

image="$work/disk.img"
truncate -s 300M "$image"
sgdisk -o -n 1:1M:+280M -t 1:0700 "$image" >/dev/null
disk_guid=$(sgdisk -p "$image" | sed -n 's/^Disk identifier (GUID): //p')
part_guid=$(sgdisk -i 1 "$image" | sed -n 's/^Partition unique GUID: //p')
loop=$(losetup --find --show --partscan "$image")
for _ in $(seq 100); do
  [ -b "${loop}p1" ] && break
  partx --add "$loop" 2>/dev/null || true
  sleep 0.05
done
[ -b "${loop}p1" ] || { echo "partition ${loop}p1 did not appear" >&2; exit 1; }
path="/dev/disk/by-partuuid/$(echo "$part_guid" | tr 'A-F' 'a-f')"

now() { date +%s.%N; }
best() { sort -g | head -n 1; }
mib_per_s() { awk -v s="$1" 'BEGIN { printf "%.1f", 256 / s }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
timed_dd() { local t0 t1; t0=$(now); dd "$@" status=none; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }

# Runs alternate, so that a change in the machine's load meets both sides.
for _ in 1 2 3 4 5; do
  "$tool" write "$path" "$disk_guid" "$part_guid" 256 >>"$work/ours_write"
  timed_dd if=/dev/zero of="${loop}p1" bs=1M count=256 oflag=direct,dsync >>"$work/dd_write"
done
for _ in 1 2 3 4 5; do
  "$tool" read "$path" "$disk_guid" "$part_guid" 256 >>"$work/ours_read"
  timed_dd if="${loop}p1" of=/dev/null bs=1M count=256 iflag=direct >>"$work/dd_read"
done
ours_write=$(best <"$work/ours_write"); dd_write=$(best <"$work/dd_write")
ours_read=$(best <"$work/ours_read"); dd_read=$(best <"$work/dd_read")

w=$(mib_per_s "$ours_write"); dw=$(mib_per_s "$dd_write")
r=$(mib_per_s "$ours_read"); dr=$(mib_per_s "$dd_read")
echo "raw sequential write: teskar $w MiB/s, dd $dw MiB/s, ratio $(ratio "$w" "$dw") (target >= 0.75)"
echo "raw sequential read: teskar $r MiB/s, dd $dr MiB/s, ratio $(ratio "$r" "$dr") (target >= 0.8)"
