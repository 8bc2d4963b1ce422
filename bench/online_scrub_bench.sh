#!/usr/bin/env bash
# The scrub of a mounted pool against the baselines of the same run:
#   - throughput: teskar-scrub V: of a mounted pool against teskar-scrub of
#     the same pool's members unmounted (goal: at least 0.8);
#   - a reader's 4 KiB random reads through the mount (O_DIRECT), alone and
#     while online scrubs run one after another: the largest delay the scrub
#     adds to one request (goal: under 50 ms), with the 99th percentile
#     beside it, as the largest is what a busy machine's noise moves most.
# Usage: bench/online_scrub_bench.sh [build folder] [data MiB]
#        (defaults: build/release, 1024)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
mib="${2:-1024}"
bin="$build/bin"
reader="$build/bench/teskar-reader-latency"
[ -x "$build/bench/teskar-scrub-lock-bench" ] || { echo "build $build first (scripts/demo does)" >&2; exit 1; }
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

# Both scrubs read the members through the page cache: a first offline pass
# warms it, then they take turns (the mount is started for each online one,
# as the members are its own while it serves), three times, and the better
# run of each counts: this machine is shared, and turns spread its noise.
"$bin/teskar-scrub" a.img b.img >offline.txt
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
offline=0
online=0
for round in 1 2 3; do
  t0=$(now); "$bin/teskar-scrub" a.img b.img >/dev/null; t1=$(now)
  offline=$(best "$offline" "$(rate "$mib" "$t0" "$t1")")
  start_mount
  t0=$(now); "$bin/teskar-scrub" B: >online.txt; t1=$(now)
  online=$(best "$online" "$(rate "$mib" "$t0" "$t1")")
  cmp -s offline.txt online.txt || { echo "the reports differ" >&2; diff offline.txt online.txt >&2; exit 1; }
  [ "$round" = 3 ] || stop_mount
done
echo "scrub of $mib MiB: offline $offline MiB/s, online $online MiB/s, ratio $(ratio "$online" "$offline") (goal >= 0.8)"

# The reader alone, then beside scrubs that follow each other for the whole
# time, twice each in turn: the machine's own noise shows in the alone runs.
span=10
worst_alone=0
worst_beside=0
for round in 1 2; do
  alone=$("$reader" "$pool/part0" "$span")
  ( end=$(( $(date +%s) + span + 1 )); n=0
    while [ "$(date +%s)" -lt "$end" ]; do "$bin/teskar-scrub" B: >/dev/null; n=$((n + 1)); done
    echo "$n" >scrub-count ) &
  scrubs=$!
  beside=$("$reader" "$pool/part0" "$span")
  wait "$scrubs"
  echo "round $round, reader alone:        $alone"
  echo "round $round, reader beside scrubs: $beside ($(cat scrub-count) scrubs)"
  worst_alone=$(awk -v a="$worst_alone" -v b="$(echo "$alone" | field max_ms)" 'BEGIN { print (b > a ? b : a) }')
  worst_beside=$(awk -v a="$worst_beside" -v b="$(echo "$beside" | field max_ms)" 'BEGIN { print (b > a ? b : a) }')
done
echo "through the mount, largest request delay: $worst_beside ms beside the scrub, $worst_alone ms alone; added $(awk -v x="$worst_beside" -v y="$worst_alone" 'BEGIN { d = x - y; printf "%.2f", d < 0 ? 0 : d }') ms (goal < 50 ms)"

# The same inside one process, without FUSE: what the scrub's slices make a
# read wait for the pool's mutex.
stop_mount
"$build/bench/teskar-scrub-lock-bench" "$span" a.img b.img
