#!/usr/bin/env bash
# Version 7 against version 6, each mounted by default and with -o
# writeback, next to the plain folder the pools' images lie in (the same
# disk), all measured in one run:
#   tar x of the files and folders of /usr/include (a tarball made once,
#   outside the targets), then
#   rm -r of what it made;
#   8 processes creating 2,000 small files each at once;
#   sqlite3 with 1,000 inserts, each its own transaction;
#   a 1 GiB sequential write (dd bs=1M), and its read after a remount.
# Every time includes making what was written durable: an fsync of the
# target folder at the end (which also commits a v7 writeback mount's
# delayed changes) and sync -f of its file system.
# Prints one table: seconds per target, and the ratios the goals name.
# Usage: bench/v7_workloads.sh [build folder]   (default: build/release)
#   BENCH_SCALE=N divides the file counts and the sequential size by N;
#   BENCH_TARGETS="v7 v7wb" measures only those targets (ratios that need
#   another print n/a).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/mounted_pool.sh
source "$root/bench/mounted_pool.sh"
build="${1:-$root/build/release}"
bin="$build/bin"
require_builds "$build"
for program in sqlite3 tar python3; do
  command -v "$program" >/dev/null || { echo "$program is missing: run scripts/deps" >&2; exit 1; }
done
[ -d /usr/include ] || { echo "/usr/include is missing" >&2; exit 1; }
scale=${BENCH_SCALE:-1}
creators_files=$((2000 / scale)) sqlite_rows=$((1000 / scale)) sequential_mib=$((1024 / scale))

make_work_folder v7-workloads "$build"
# A failed run shows the end of every mount's log before the folder goes.
trap 'status=$?; [ "$status" -eq 0 ] || tail -n 20 "$work"/*.log >&2; cleanup' EXIT
now() { date +%s.%N; }
durable() {  # makes everything under folder $1 durable
  python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$1"
  sync -f "$1"
}

workloads=(tar rm creators sqlite seqwrite seqread)
declare -A label=(
  [tar]="tar x of /usr/include" [rm]="rm -r of it"
  [creators]="8 processes x $creators_files small files" [sqlite]="sqlite3, $sqlite_rows autocommit inserts"
  [seqwrite]="$sequential_mib MiB sequential write" [seqread]="$sequential_mib MiB sequential read")

# Runs workload $1 in folder $2 (rm and seqread use what tar and seqwrite left).
run_workload() {
  local folder=$2
  case $1 in
    tar) mkdir "$folder/tree"; tar xf "$work/include.tar" -C "$folder/tree" ;;
    rm) rm -r "$folder/tree" ;;
    creators)
      mkdir "$folder/c"
      local creators=()
      for p in $(seq 8); do
        (for i in $(seq "$creators_files"); do echo "$i" >"$folder/c/p$p-$i"; done) &
        creators+=($!)
      done
      wait "${creators[@]}"  # not the mount, which runs in the background too
      ;;
    sqlite)
      sqlite3 "$folder/db" "create table t (k integer primary key, v text);"
      for i in $(seq "$sqlite_rows"); do echo "insert into t (v) values ('row $i');"; done | sqlite3 "$folder/db"
      ;;
    seqwrite) dd if=/dev/zero of="$folder/big" bs=1M count="$sequential_mib" status=none ;;
    seqread) dd if="$folder/big" of=/dev/null bs=1M status=none ;;
  esac
}

declare -A seconds
time_workload() {  # target, workload, folder
  local t0 t1
  t0=$(now)
  run_workload "$2" "$3"
  durable "$3"
  t1=$(now)
  seconds[$1,$2]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

# A pool of format options $2 mounted with options $3, as target $1; the
# sequential read comes after a remount, so that it reads the pool and not
# the kernel's cache of the file.
measure_pool() {
  local target=$1 options=$3
  format_options=$2
  mount_pool "$bin" "$options" "$work/$target.log"
  for w in tar rm creators sqlite seqwrite; do time_workload "$target" "$w" "$work/mnt"; done
  stop_mount
  "$bin/teskar-mount" ${options:+-o "$options"} "$work/mnt" "$work/a.img" "$work/b.img" >>"$work/$target.log" 2>&1 &
  mount_pid=$!
  for _ in $(seq 100); do grep -q " $work/mnt " /proc/self/mountinfo && break; sleep 0.1; done
  time_workload "$target" seqread "$work/mnt"
  stop_mount
}

cd "$work"
# Its files and folders: version 6 pools store no symbolic links.
(cd /usr && find include \( -type f -o -type d \) -print0 | tar cf "$work/include.tar" --null --no-recursion -T -)
read -r -a targets <<<"${BENCH_TARGETS:-folder v6 v6wb v7 v7wb}"
measured() { [[ " ${targets[*]} " == *" $1 "* ]]; }
declare -A heading=([folder]="folder" [v6]="v6" [v6wb]="v6 writeback" [v7]="v7" [v7wb]="v7 writeback")
if measured folder; then
  mkdir plain
  for w in "${workloads[@]}"; do
    [ "$w" = seqread ] && { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }
    time_workload folder "$w" "$work/plain"
  done
  rm -rf plain
fi
if measured v6; then measure_pool v6 "" ""; fi
if measured v6wb; then measure_pool v6wb "" writeback; fi
if measured v7; then measure_pool v7 --v7 ""; fi
if measured v7wb; then measure_pool v7wb --v7 writeback; fi

ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then printf 'n/a'; return; fi
  awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'
}
printf '| workload |'; for t in "${targets[@]}"; do printf ' %s |' "${heading[$t]}"; done
printf ' v7wb / folder | v6wb / folder | v7 / v6 | v7wb / v6wb |\n'
printf '|---|'; for _ in "${targets[@]}"; do printf -- '---:|'; done; printf -- '---:|---:|---:|---:|\n'
for w in "${workloads[@]}"; do
  printf '| %s |' "${label[$w]}"
  for t in "${targets[@]}"; do printf ' %s s |' "${seconds[$t,$w]-}"; done
  printf ' %s |' "$(ratio "${seconds[v7wb,$w]-}" "${seconds[folder,$w]-}")"
  printf ' %s |' "$(ratio "${seconds[v6wb,$w]-}" "${seconds[folder,$w]-}")"
  printf ' %s |' "$(ratio "${seconds[v7,$w]-}" "${seconds[v6,$w]-}")"
  printf ' %s |\n' "$(ratio "${seconds[v7wb,$w]-}" "${seconds[v6wb,$w]-}")"
done
echo "v6 / v7 files per second, 8 concurrent creators, default mode: $(ratio "${seconds[v6,creators]-}" "${seconds[v7,creators]-}") (goal >= 3)"
echo "v6 / v7 sequential write, default mode: $(ratio "${seconds[v6,seqwrite]-}" "${seconds[v7,seqwrite]-}") (goal >= 0.9)"
echo "v6 / v7 sequential read, default mode: $(ratio "${seconds[v6,seqread]-}" "${seconds[v7,seqread]-}") (goal >= 0.9)"
echo "v6 / v7 tar x, default mode: $(ratio "${seconds[v6,tar]-}" "${seconds[v7,tar]-}") (goal >= 0.95)"
