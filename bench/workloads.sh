#!/usr/bin/env bash
# Everyday workloads on a pool mounted through FUSE, with and without the
# kernel's writeback cache (-o writeback), next to two baselines measured in
# the same run on the same disk: mergerfs over a folder, and that folder
# itself. Every time includes a final sync of the file system written to
# (syncfs), so data held in a page cache is counted.
#   dd bs=4k count=2000, dd bs=64k count=400, dd bs=1M count=64;
#   tar x of /usr/include/linux (a tarball made once, outside the targets);
#   1,000 small files (echo > file);
#   git clone --no-local of a small repository the script makes;
#   sqlite3 with 1,000 inserts, each its own transaction.
# Prints one table: seconds per target, and each target's time as a
# multiple of the plain folder's.
# Usage: bench/workloads.sh [build folder]   (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/mounted_pool.sh
source "$root/bench/mounted_pool.sh"
build="${1:-$root/build/release}"
bin="$build/bin"
require_builds "$build"
for program in mergerfs git sqlite3 tar; do
  command -v "$program" >/dev/null || { echo "$program is missing: run scripts/deps" >&2; exit 1; }
done
require_linux_headers

make_work_folder workloads "$build"

now() { date +%s.%N; }

workloads=(dd4k dd64k dd1m tar small git sqlite)
declare -A label=(
  [dd4k]="dd bs=4k count=2000" [dd64k]="dd bs=64k count=400" [dd1m]="dd bs=1M count=64"
  [tar]="tar x of /usr/include/linux" [small]="1,000 small files (echo > file)"
  [git]="git clone --no-local" [sqlite]="sqlite3, 1,000 autocommit inserts")

# Runs workload $1 in the empty folder $2.
run_workload() {
  local folder=$2
  case $1 in
    dd4k) dd if=/dev/zero of="$folder/f" bs=4k count=2000 status=none ;;
    dd64k) dd if=/dev/zero of="$folder/f" bs=64k count=400 status=none ;;
    dd1m) dd if=/dev/zero of="$folder/f" bs=1M count=64 status=none ;;
    tar) tar xf "$work/linux.tar" -C "$folder" ;;
    small) for i in $(seq 1000); do echo "$i" >"$folder/f$i"; done ;;
    git) git clone -q --no-local "$work/repo" "$folder/clone" ;;
    sqlite)
      sqlite3 "$folder/db" "create table t (k integer primary key, v text);"
      for i in $(seq 1000); do echo "insert into t (v) values ('row $i');"; done | sqlite3 "$folder/db"
      ;;
  esac
}

# Times every workload in a fresh folder under $2, recording as target $1;
# $3 is the folder to sync besides it (the branch under mergerfs).
declare -A seconds
measure_target() {
  local target=$1 base=$2 also_sync=${3:-}
  for w in "${workloads[@]}"; do
    mkdir "$base/$w"
    local t0 t1
    t0=$(now)
    run_workload "$w" "$base/$w"
    # Must succeed, also with writeback after files were removed (git
    # removes lock files): a failed sync ends the script.
    sync -f "$base/$w"
    [ -z "$also_sync" ] || sync -f "$also_sync"
    t1=$(now)
    seconds[$target,$w]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  done
}

measure_teskar() {
  local target=$1 options=$2
  mount_pool "$bin" "$options" "$work/$target.log"
  measure_target "$target" "$work/mnt"
  stop_mount
}

cd "$work"
tar cf linux.tar -C /usr/include linux
git init -q repo
for c in $(seq 20); do
  for f in $(seq 50); do printf 'file %d, commit %d\n%0500d\n' "$f" "$c" 0 >"repo/f$f.txt"; done
  git -C repo add -A
  git -C repo -c user.name=bench -c user.email=bench@example.invalid commit -q -m "commit $c"
done

targets=(teskar writeback mergerfs folder)
declare -A heading=([teskar]="teskar-mount" [writeback]="-o writeback" [mergerfs]="mergerfs" [folder]="folder")
measure_teskar teskar ""
measure_teskar writeback writeback
mkdir -p branch merged plain
mergerfs -o cache.files=off "$work/branch" "$work/merged"
measure_target mergerfs "$work/merged" "$work/branch"
fusermount3 -u "$work/merged"
measure_target folder "$work/plain"

ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.1f", x / y }'; }
printf '| workload |'; for t in "${targets[@]}"; do printf ' %s |' "${heading[$t]}"; done
printf ' teskar / folder | writeback / folder | mergerfs / folder | teskar / writeback |\n'
printf '|---|'; for _ in "${targets[@]}"; do printf -- '---:|'; done; printf -- '---:|---:|---:|---:|\n'
for w in "${workloads[@]}"; do
  printf '| %s |' "${label[$w]}"
  for t in "${targets[@]}"; do printf ' %s s |' "${seconds[$t,$w]}"; done
  printf ' %s |' "$(ratio "${seconds[teskar,$w]}" "${seconds[folder,$w]}")"
  printf ' %s |' "$(ratio "${seconds[writeback,$w]}" "${seconds[folder,$w]}")"
  printf ' %s |' "$(ratio "${seconds[mergerfs,$w]}" "${seconds[folder,$w]}")"
  printf ' %s |\n' "$(ratio "${seconds[teskar,$w]}" "${seconds[writeback,$w]}")"
done
# With writeback, 4 KiB writes should run at least half as fast as 1 MiB
# writes (8000 KiB against 65536 KiB), and tar x at least 5 times faster
# than without writeback.
rate4k=$(awk -v s="${seconds[writeback,dd4k]}" 'BEGIN { print 8000 / s }')
rate1m=$(awk -v s="${seconds[writeback,dd1m]}" 'BEGIN { print 65536 / s }')
echo "with writeback: dd bs=4k at $(ratio "$rate4k" "$rate1m") of dd bs=1M (target >= 0.5);" \
  "tar x $(ratio "${seconds[teskar,tar]}" "${seconds[writeback,tar]}") times faster than without (target >= 5)"
