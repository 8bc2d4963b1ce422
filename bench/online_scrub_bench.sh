#!/usr/bin/env bash
# The scrub of a mounted pool against the baselines of the same run:
#   - throughput: teskar-scrub V: of a mounted pool against teskar-scrub of
#     the same pool's members unmounted (goal: at least 0.8);
#   - a reader's 4 KiB random reads through the mount, alone and while the
#     online scrub runs: the largest delay the scrub adds to one request
#     (goal: under 50 ms).
# Usage: bench/online_scrub_bench.sh [build folder] [data MiB]
#        (defaults: build/release, 1024)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
mib="${2:-1024}"
bin="$build/bin"
reader="$build/bench/teskar-reader-latency"
[ -x "$bin/teskar-mount" ] && [ -x "$reader" ] || { echo "build $build first (scripts/demo does)" >&2; exit 1; }

work=$(mktemp -d "${TESKAR_BENCH_DIR:-$build}/online-scrub-bench.XXXXXX")
export TESKAR_DRIVE_ROOT="$work/drives"
mount_pid=""
stop_mount() {
  if [ -n "$mount_pid" ]; then
    kill -INT "$mount_pid" 2>/dev/null || true
    wait "$mount_pid" 2>/dev/null || true
    mount_pid=""
  fi
}
cleanup() { stop_mount; rm -rf "$work"; }
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", n / (b - a) }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
field() { awk -v k="$1" '{ for (i = 1; i < NF; ++i) if ($i == k) print $(i + 1) }'; }

start_mount() {
  "$bin/teskar-mount" B: a.img b.img >>mount.log 2>&1 &
  mount_pid=$!
  for _ in $(seq 200); do "$bin/teskarctl" status B: >/dev/null 2>&1 && return; sleep 0.05; done
  echo "the mount did not become ready" >&2; exit 1
}

cd "$work"
member_mib=$((mib + 512))
"$bin/teskar-format" "$member_mib" a.img b.img >/dev/null
start_mount
pool="$TESKAR_DRIVE_ROOT/B"
for k in 0 1 2 3; do head -c $((mib << 18)) /dev/urandom >"$pool/part$k"; done
sync
stop_mount

# Drop what the page cache holds of the members before each timed scrub, so
# that both read the same way.
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

drop_caches
t0=$(now); "$bin/teskar-scrub" a.img b.img >offline.txt; t1=$(now)
offline=$(rate "$mib" "$t0" "$t1")

start_mount
drop_caches
t0=$(now); "$bin/teskar-scrub" B: >online.txt; t1=$(now)
online=$(rate "$mib" "$t0" "$t1")
cmp -s offline.txt online.txt || { echo "the reports differ" >&2; diff offline.txt online.txt >&2; exit 1; }
echo "scrub of $mib MiB: offline $offline MiB/s, online $online MiB/s, ratio $(ratio "$online" "$offline") (goal >= 0.8)"

# The reader alone, then beside a scrub that lasts as long.
span=$(awk -v a="$t0" -v b="$t1" 'BEGIN { s = b - a; printf "%.1f", s < 3 ? 3 : s }')
alone=$("$reader" "$pool/part0" "$span")
drop_caches
"$bin/teskar-scrub" B: >/dev/null &
scrub_pid=$!
beside=$("$reader" "$pool/part0" "$span")
wait "$scrub_pid"
alone_max=$(echo "$alone" | field max_ms)
beside_max=$(echo "$beside" | field max_ms)
echo "reader alone:        $alone"
echo "reader beside scrub: $beside"
echo "largest request delay: $beside_max ms beside the scrub, $alone_max ms alone; added $(awk -v x="$beside_max" -v y="$alone_max" 'BEGIN { printf "%.2f", x - y }') ms (goal < 50 ms)"
