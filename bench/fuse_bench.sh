#!/usr/bin/env bash
# Throughput of a pool mounted through FUSE, each figure next to a baseline
# measured in the same run on the same disk:
#   - 256 MiB written in 1 MiB writes with a final fsync, against mergerfs
#     over a folder with an fdatasync after every 1 MiB;
#   - reading that file back with a warm page cache, against mergerfs;
#   - re-reading a 256 MiB file right after it was written through the
#     mount, and once more, against the same file on the host file system
#     read with a warm cache (the kernel keeps the pages written through
#     the mount, and keeps them across opens);
#   - creating, writing 4 KiB to and closing files, against the same I/O
#     (two commits and one data flush a file) on plain files
#     (teskar-small-files-bench).
# Usage: bench/fuse_bench.sh [build folder]   (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
bin="$build/bin"
[ -x "$bin/teskar-mount" ] || { echo "build $build first (scripts/demo does)" >&2; exit 1; }
command -v mergerfs >/dev/null || { echo "mergerfs is missing: run scripts/deps" >&2; exit 1; }

work=$(mktemp -d "${TESKAR_BENCH_DIR:-$build}/fuse-bench.XXXXXX")
export TESKAR_DRIVE_ROOT="$work/drives"
mount_pid=""
cleanup() {
  [ -n "$mount_pid" ] && kill -INT "$mount_pid" 2>/dev/null && wait "$mount_pid" 2>/dev/null || true
  fusermount3 -u -z "$work/merged" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", n / (b - a) }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }

cd "$work"
"$bin/teskar-format" 1024 a.img b.img >/dev/null
"$bin/teskar-mount" B: a.img b.img >mount.log 2>&1 &
mount_pid=$!
for _ in $(seq 100); do grep -q " $TESKAR_DRIVE_ROOT/B " /proc/self/mountinfo && break; sleep 0.1; done
pool="$TESKAR_DRIVE_ROOT/B"
mkdir -p branch merged
mergerfs -o cache.files=off "$work/branch" "$work/merged"
head -c $((256 << 20)) /dev/urandom >source.bin

t0=$(now); dd if=source.bin of="$pool/big" bs=1M conv=fsync status=none; t1=$(now)
m0=$(now); dd if=source.bin of=merged/big bs=1M oflag=dsync status=none; m1=$(now)
teskar_write=$(rate 256 "$t0" "$t1"); merger_write=$(rate 256 "$m0" "$m1")
echo "sequential write: teskar $teskar_write MiB/s, mergerfs $merger_write MiB/s, ratio $(ratio "$teskar_write" "$merger_write") (target >= 0.5)"

cat "$pool/big" >/dev/null; cat merged/big >/dev/null
t0=$(now); cat "$pool/big" >/dev/null; t1=$(now)
m0=$(now); cat merged/big >/dev/null; m1=$(now)
cmp -s source.bin "$pool/big" || { echo "read back differs" >&2; exit 1; }
teskar_read=$(rate 256 "$t0" "$t1"); merger_read=$(rate 256 "$m0" "$m1")
echo "sequential read: teskar $teskar_read MiB/s, mergerfs $merger_read MiB/s, ratio $(ratio "$teskar_read" "$merger_read") (target >= 1.0)"

# The file written through the mount above is in the page cache already:
# its first re-read and the next one, against the host's copy.
dd if=source.bin of="$pool/hot" bs=1M status=none
cat source.bin >/dev/null
h0=$(now); cat source.bin >/dev/null; h1=$(now)
f0=$(now); cat "$pool/hot" >/dev/null; f1=$(now)
s0=$(now); cat "$pool/hot" >/dev/null; s1=$(now)
host_read=$(rate 256 "$h0" "$h1"); first_read=$(rate 256 "$f0" "$f1"); second_read=$(rate 256 "$s0" "$s1")
echo "hot re-read after a write through the mount: first $first_read MiB/s, second $second_read MiB/s," \
  "host file system $host_read MiB/s, ratios $(ratio "$first_read" "$host_read") and" \
  "$(ratio "$second_read" "$host_read") (target >= 0.8)"

mkdir "$pool/many" small-files-scratch
echo "files created, given 4 KiB and closed (best of 3 rounds of 1,000; target >= 0.8 of the same plain-file I/O):"
"$build/bench/teskar-small-files-bench" "$pool/many" small-files-scratch 2 1000
