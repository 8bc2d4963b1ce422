#!/usr/bin/env bash
# The Windows programs run as a user would, under Wine, and pools carried
# between the Linux and the Windows build:
#   programs_test.sh <windows bin folder> <linux bin folder> <linux driver>
# WINEPREFIX must name a prefix of the caller's own (scripts/test-windows
# makes one). Prints one line per case and "N passed, N failed" at the end;
# exits 1 when a case failed.
set -uo pipefail
win_bin=$(realpath "$1") linux_bin=$(realpath "$2") linux_driver=$(realpath "$3")
winfsp_double=$(realpath "$win_bin/../winfsp")  # holds bin/winfsp-x64.dll
wine=${TESKAR_WINE:-/usr/lib/wine/wine64}

work=$(mktemp -d "${TMPDIR:-/tmp}/teskar-windows.XXXXXX")
mount_pid= held_pid=
# Lets the mount that the WinFsp stand-in holds go, and waits until it has
# ended (ended by force after ten seconds).
release_held_mount() {
  touch "$work/release"
  for _ in $(seq 100); do kill -0 "$held_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$held_pid" 2>/dev/null
  wait "$held_pid"
}
cleanup() {
  if [ -n "$mount_pid" ]; then
    fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt" 2>/dev/null
    kill "$mount_pid" 2>/dev/null; wait "$mount_pid" 2>/dev/null
  fi
  [ -n "$held_pid" ] && release_held_mount 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/t:"
  "$wine" reg delete 'HKLM\Software\WOW6432Node\WinFsp' /f >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
export TESKAR_DRIVE_ROOT="$work/drives"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/    /'; }
expect_same() {  # name, expected text, actual text
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"))"; fi
}

# The Windows name of a Linux path: Wine's drive Z: is the root folder.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
# Runs a Windows program; its output with the console's line ends undone.
win() {
  local program=$1; shift
  "$wine" "$win_bin/$program.exe" "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
# A report without the lines that name member paths, which differ between
# the platforms by design.
without_paths() { grep -v -e '^member\[' -e 'img' || true; }

# A workload every pool here gets: files of several sizes, folders, a
# rename, a delete, a checkpoint in the middle.
cat >"$work/fill.txt" <<'SCRIPT'
mkdir docs
create docs/a.bin
write docs/a.bin 0 3000000 7
create small.txt
write small.txt 0 100 1
mkdir docs/deep
create docs/deep/b.bin
write docs/deep/b.bin 4096 70000 9
checkpoint
create gone.txt
write gone.txt 0 10 3
delete gone.txt
rename small.txt docs/renamed.txt
create empty
SCRIPT

cd "$work"

# --- the programs stand alone -------------------------------------------------
# Linked statically: they import only DLLs that every Windows system has.
foreign=$(for program in teskar-format teskar-mount teskar-check teskar-scrub teskarctl; do
  x86_64-w64-mingw32-objdump -p "$win_bin/$program.exe" | sed -n 's/.*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|shell32|advapi32)\.dll$' | sed "s/^/$program: /"
done)
expect_same "the programs import only the system's own DLLs" "" "$foreign"
package=$(ls "$win_bin"/../package/teskar-*-windows-x64.zip 2>/dev/null | head -n 1)
expect_same "the ZIP holds the five programs and the README" \
  "README.md teskar-check.exe teskar-format.exe teskar-mount.exe teskar-scrub.exe teskarctl.exe" \
  "$(python3 -c 'import sys, zipfile; print(" ".join(sorted(n.split("/")[-1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$package" 2>&1)"

# --- a pool made on Windows ------------------------------------------------
mkdir win
if out=$(win teskar-format 384 "$(winpath "$work/win/a.img")" "$(winpath "$work/win/b.img")"); then
  pass "teskar-format.exe makes a pool"
else
  fail "teskar-format.exe makes a pool" "$out"
fi
if out=$(win teskar-driver 6 "$(winpath "$work/fill.txt")" "$(winpath "$work/win/a.img")" "$(winpath "$work/win/b.img")"); then
  pass "the Windows library fills it"
else
  fail "the Windows library fills it" "$out"
fi
printf 'dump\n' >"$work/dump.txt"
win_dump=$(win teskar-driver 6 "$(winpath "$work/dump.txt")" "$(winpath "$work/win/a.img")" "$(winpath "$work/win/b.img")")
linux_dump=$("$linux_driver" 6 "$work/dump.txt" "$work/win/a.img" "$work/win/b.img" 2>&1)
expect_same "a Windows pool reads the same on Linux" "$win_dump" "$linux_dump"
out=$("$linux_bin/teskar-check" win/a.img win/b.img 2>&1) && pass "a Windows pool is CLEAN for Linux's teskar-check" ||
  fail "a Windows pool is CLEAN for Linux's teskar-check" "$out"
out=$("$linux_bin/teskar-scrub" win/a.img win/b.img 2>&1) && pass "a Windows pool is CLEAN for Linux's teskar-scrub" ||
  fail "a Windows pool is CLEAN for Linux's teskar-scrub" "$out"

# Mounted through FUSE where this machine allows it, every file reads back
# with the contents the library reports.
if [ -r /dev/fuse ] && [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
  mkdir mnt
  "$linux_bin/teskar-mount" "$work/mnt" win/a.img win/b.img >mount.log 2>&1 &
  mount_pid=$!
  for _ in $(seq 100); do grep -q 'mounted' mount.log && break; sleep 0.1; done
  mismatches=$(printf '%s\n' "$linux_dump" | python3 -c '
import sys, re, os
bad = []
for line in sys.stdin:
    m = re.match(r"(\S+) kind=\d+ size=(\d+) .* data=([0-9a-f]{16})", line)
    if not m: continue
    path = os.path.join(sys.argv[1], m.group(1).lstrip("\\").replace("\\", "/"))
    h = 0xcbf29ce484222325
    data = open(path, "rb").read()
    for b in data: h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    if len(data) != int(m.group(2)) or "%016x" % h != m.group(3): bad.append(m.group(1))
print(" ".join(bad))' "$work/mnt" 2>&1)
  files=$(find mnt -type f | wc -l)
  if [ -z "$mismatches" ] && [ "$files" -eq 4 ]; then
    pass "a Windows pool mounts on Linux with every file intact"
  else
    fail "a Windows pool mounts on Linux with every file intact" "files: $files; differing: $mismatches; $(cat mount.log)"
  fi
  fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
  wait "$mount_pid"; mount_pid=
else
  echo "skipped: no usable /dev/fuse for the Linux mount of a Windows pool"
fi

# --- a pool made on Linux --------------------------------------------------
mkdir lin
"$linux_bin/teskar-format" 384 lin/a.img lin/b.img >/dev/null
"$linux_driver" 6 "$work/fill.txt" lin/a.img lin/b.img >/dev/null
linux_check=$("$linux_bin/teskar-check" lin/a.img lin/b.img 2>&1)
win_check=$(win teskar-check "$(winpath "$work/lin/a.img")" "$(winpath "$work/lin/b.img")")
status=$?
expect_same "teskar-check.exe reports a Linux pool as Linux does" "$(without_paths <<<"$linux_check")" \
  "$(without_paths <<<"$win_check")"
[ $status -eq 0 ] && grep -q 'CLEAN' <<<"$win_check" && pass "a Linux pool is CLEAN for teskar-check.exe" ||
  fail "a Linux pool is CLEAN for teskar-check.exe" "$win_check"
linux_scrub=$("$linux_bin/teskar-scrub" lin/a.img lin/b.img 2>&1)
win_scrub=$(win teskar-scrub "$(winpath "$work/lin/a.img")" "$(winpath "$work/lin/b.img")")
status=$?
expect_same "teskar-scrub.exe reports a Linux pool as Linux does" "$(without_paths <<<"$linux_scrub")" \
  "$(without_paths <<<"$win_scrub")"
[ $status -eq 0 ] && grep -q 'status: CLEAN' <<<"$win_scrub" && pass "a Linux pool is CLEAN for teskar-scrub.exe" ||
  fail "a Linux pool is CLEAN for teskar-scrub.exe" "$win_scrub"
expect_same "a Linux pool reads the same on Windows" \
  "$("$linux_driver" 6 "$work/dump.txt" lin/a.img lin/b.img 2>&1)" \
  "$(win teskar-driver 6 "$(winpath "$work/dump.txt")" "$(winpath "$work/lin/a.img")" "$(winpath "$work/lin/b.img")")"

# --- version 7 pools, made on either side ------------------------------------
# Group commits, a replacing rename and Linux metadata (a symbolic link, a
# FIFO, owners, modes, extended attributes), read back the same by both
# builds.
cp "$work/fill.txt" "$work/fill7.txt"
cat >>"$work/fill7.txt" <<'SCRIPT'
defer
create saved.txt
write saved.txt 0 5000 4
create saved.tmp
write saved.tmp 0 7000 5
replace saved.tmp saved.txt
node link 2 0777 1000 1000 saved.txt
node fifo 3 0600 5 5
chown 1 0750 7 8
xattr 1 user.note 65536 7
rmxattr 1 user.note
xattr 1 trusted.kept 300 8
commit
SCRIPT
mkdir v7win v7lin
if out=$(win teskar-format --v7 384 "$(winpath "$work/v7win/a.img")" "$(winpath "$work/v7win/b.img")") &&
  out=$(win teskar-driver 7 "$(winpath "$work/fill7.txt")" "$(winpath "$work/v7win/a.img")"     "$(winpath "$work/v7win/b.img")"); then
  pass "teskar-format.exe --v7 makes a version 7 pool that the Windows library fills"
else
  fail "teskar-format.exe --v7 makes a version 7 pool that the Windows library fills" "$out"
fi
expect_same "a Windows version 7 pool reads the same on Linux" \
  "$(win teskar-driver 7 "$(winpath "$work/dump.txt")" "$(winpath "$work/v7win/a.img")" "$(winpath "$work/v7win/b.img")")" \
  "$("$linux_driver" 7 "$work/dump.txt" v7win/a.img v7win/b.img 2>&1)"
"$linux_bin/teskar-format" --v7 384 v7lin/a.img v7lin/b.img >/dev/null
"$linux_driver" 7 "$work/fill7.txt" v7lin/a.img v7lin/b.img >/dev/null
expect_same "a Linux version 7 pool reads the same on Windows" \
  "$("$linux_driver" 7 "$work/dump.txt" v7lin/a.img v7lin/b.img 2>&1)" \
  "$(win teskar-driver 7 "$(winpath "$work/dump.txt")" "$(winpath "$work/v7lin/a.img")" "$(winpath "$work/v7lin/b.img")")"
expect_same "teskar-scrub.exe reports a Linux version 7 pool as Linux does" \
  "$({ "$linux_bin/teskar-scrub" v7lin/a.img v7lin/b.img 2>&1; echo "exit $?"; } | without_paths)" \
  "$({ win teskar-scrub "$(winpath "$work/v7lin/a.img")" "$(winpath "$work/v7lin/b.img")"; echo "exit $?"; } | without_paths)"

# --- an interrupted final commit, found and repaired --------------------------
# The Linux driver stops after member 0 wrote the final record and member 1
# did not; both builds must see the same state and repair it the same way.
mkdir cut
"$linux_bin/teskar-format" 384 cut/a.img cut/b.img >/dev/null
printf 'create a\n' >a.txt
printf 'create last\n' >last.txt
"$linux_driver" 6 a.txt cut/a.img cut/b.img >/dev/null
TESKAR_TEST_V4_CRASH_AT=after:3 TESKAR_TEST_V4_MEMBER_ORDER=0,1 "$linux_driver" 6 last.txt cut/a.img cut/b.img \
  >/dev/null 2>&1
cp -r --sparse=always cut cutlin
linux_check=$("$linux_bin/teskar-check" cutlin/a.img cutlin/b.img 2>&1; echo "exit $?")
win_check=$(win teskar-check "$(winpath "$work/cut/a.img")" "$(winpath "$work/cut/b.img")"; echo "exit $?")
expect_same "teskar-check.exe finds the interrupted commit as Linux does" "$(without_paths <<<"$linux_check")" \
  "$(without_paths <<<"$win_check")"
grep -q 'INTERRUPTED_FINAL_COMMIT' <<<"$win_check" && pass "teskar-check.exe reports INTERRUPTED_FINAL_COMMIT" ||
  fail "teskar-check.exe reports INTERRUPTED_FINAL_COMMIT" "$win_check"
linux_repair=$("$linux_bin/teskar-check" --repair-final-tail cutlin/a.img cutlin/b.img 2>&1; echo "exit $?")
win_repair=$(win teskar-check --repair-final-tail "$(winpath "$work/cut/a.img")" "$(winpath "$work/cut/b.img")"
  echo "exit $?")
expect_same "teskar-check.exe --repair-final-tail repairs as Linux does" "$(without_paths <<<"$linux_repair")" \
  "$(without_paths <<<"$win_repair")"
out=$(win teskar-check "$(winpath "$work/cut/a.img")" "$(winpath "$work/cut/b.img")")
[ $? -eq 0 ] && grep -q 'status: CLEAN' <<<"$out" && pass "the repaired pool is CLEAN for teskar-check.exe" ||
  fail "the repaired pool is CLEAN for teskar-check.exe" "$out"
expect_same "the repaired pools of both builds hold the same" \
  "$("$linux_driver" 6 "$work/dump.txt" cutlin/a.img cutlin/b.img 2>&1)" \
  "$("$linux_driver" 6 "$work/dump.txt" cut/a.img cut/b.img 2>&1)"

# --- names beyond ASCII ------------------------------------------------------
# The wide command line reaches the files as UTF-16; Linux sees them as UTF-8.
mkdir uni
if out=$(LC_ALL=C.UTF-8 win teskar-format 384 "$(winpath "$work/uni/pöol-é.img")" "$(winpath "$work/uni/池-2.img")") &&
   [ -f "uni/pöol-é.img" ] && [ -f "uni/池-2.img" ]; then
  pass "teskar-format.exe names members beyond ASCII"
else
  fail "teskar-format.exe names members beyond ASCII" "$out; $(ls uni)"
fi
out=$(LC_ALL=C.UTF-8 win teskar-scrub "$(winpath "$work/uni/pöol-é.img")" "$(winpath "$work/uni/池-2.img")")
[ $? -eq 0 ] && grep -q 'status: CLEAN' <<<"$out" && pass "teskar-scrub.exe opens members beyond ASCII" ||
  fail "teskar-scrub.exe opens members beyond ASCII" "$out"
out=$(LC_ALL=C.UTF-8 win teskar-check "$(winpath "$work/uni/pöol-é.img")" "$(winpath "$work/uni/池-2.img")")
[ $? -eq 0 ] && grep -q 'status: CLEAN' <<<"$out" && grep -qF 'pöol-é.img' <<<"$out" &&
  pass "teskar-check.exe opens and names members beyond ASCII" ||
  fail "teskar-check.exe opens and names members beyond ASCII" "$out"
# Names that no code page tells apart are still two members.
out=$(LC_ALL=C.UTF-8 win teskar-format 384 "$(winpath "$work/uni/池.img")" "$(winpath "$work/uni/湖.img")")
[ $? -eq 0 ] && [ -f "uni/池.img" ] && [ -f "uni/湖.img" ] && pass "teskar-format.exe tells apart names beyond ASCII" ||
  fail "teskar-format.exe tells apart names beyond ASCII" "$out"

# --- discovery over the prefix's drive letters ------------------------------
# Drive T: is a folder of this run; its Teskar folder holds one member.
mkdir -p tdrive/Teskar seed
cp --sparse=always win/b.img tdrive/Teskar/b.img
cp --sparse=always win/a.img seed/a.img
ln -s "$work/tdrive" "$WINEPREFIX/dosdevices/t:"
# A running wineserver may not see a drive letter linked after it started:
# end it, so that the next program starts one that reads the links anew.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
out=$(win teskarctl discover "$(winpath "$work/seed/a.img")")
if [ $? -eq 0 ] && grep -qF 'T:\Teskar\b.img' <<<"$out"; then
  pass "teskarctl.exe discover finds a member in a drive's Teskar folder"
else
  fail "teskarctl.exe discover finds a member in a drive's Teskar folder" "$out"
fi

# --- managed mounts without WinFsp -----------------------------------------
out=$(win teskar-mount Q: "$(winpath "$work/seed/a.img")" "$(winpath "$work/tdrive/Teskar/b.img")")
status=$?
expect_same "teskar-mount.exe without WinFsp" "1 teskar-mount: WinFsp DLL or driver is unavailable" "$status $out"
out=$(win teskarctl status Q:)
status=$?
expect_same "teskarctl.exe status of a letter nobody mounted" "1 Q: not managed" "$status $out"
out=$(win teskarctl mount Q: "$(winpath "$work/seed/a.img")")
status=$?
if [ $status -ne 0 ] && grep -q 'exited before becoming ready (exit 1)' <<<"$out"; then
  pass "teskarctl.exe mount starts teskar-mount.exe and reports its exit"
else
  fail "teskarctl.exe mount starts teskar-mount.exe and reports its exit" "$status $out"
fi
out=$(win teskarctl)
expect_same "teskarctl.exe usage names the logon session" "Mount control is limited to this Windows logon session." \
  "$(tail -n 1 <<<"$out")"

# --- raw members: what Windows answers before a disk is touched ---------------
g=01234567-89AB-CDEF-0123-456789ABCDEF
out=$(win teskar-format --raw-v3 'C:\' $g $g '\\.\PhysicalDrive1' $g $g)
status=$?
expect_same "teskar-format.exe refuses raw members that are not volume GUID paths" \
  "1 Format failed: raw member must be an exact volume GUID path, not a drive letter or disk path" "$status $out"
out=$(win teskar-mount --raw-v3 Q: "\\\\?\\Volume{$g}\\" $g $g "\\\\?\\Volume{$g}" $g $g)
status=$?
expect_same "teskar-mount.exe names the volume it cannot open" \
  "1 teskar-mount: cannot open raw member volume (run elevated and check the volume path) (Windows error 2)" \
  "$status $out"

# --- teskar-mount.exe on WinFsp's stand-in ----------------------------------
# Loaded through the registry's InstallDir, as on a machine where WinFsp is
# installed but not on the search path; the stand-in runs a session of calls
# through the callback table, then sets the mount's event.
"$wine" reg add 'HKLM\Software\WOW6432Node\WinFsp' /v InstallDir /t REG_SZ /d "$(winpath "$winfsp_double")\\" /f \
  >/dev/null 2>&1
mkdir fsp
"$linux_bin/teskar-format" 384 fsp/a.img fsp/b.img >/dev/null
out=$(TESKAR_WINFSP_DOUBLE_LOG="$(winpath "$work/double.log")" win teskar-mount Q: "$(winpath "$work/fsp/a.img")" \
  "$(winpath "$work/fsp/b.img")")
status=$?
expect_same "teskar-mount.exe mounts through WinFsp and stops at its event" \
  "0 Teskar mounted at Q:. Press Ctrl+C to unmount.
Mount point: Q:\\" "$status $out"
expect_same "the WinFsp dispatcher's calls reach the pool" "create 00000000
write 00000000 11 size=11
open 00000000 size=11
read 00000000 hello world
set-size 00000000 size=5
set-basic 00000000 attributes=1
rename 00000000
mkdir 00000000
delete 00000000 00000000
list 00000000 docs greeting.txt
volume 00000000 sized" "$(tr -d '\r' <"$work/double.log" 2>&1)"
after=$("$linux_driver" 6 "$work/dump.txt" fsp/a.img fsp/b.img 2>&1)
if grep -q '^greeting.txt kind=0 size=5 .*attr=0x1 ' <<<"$after" && grep -q '^docs kind=1' <<<"$after" &&
   ! grep -q 'gone.txt\|hello.txt' <<<"$after" && "$linux_bin/teskar-check" fsp/a.img fsp/b.img >/dev/null 2>&1; then
  pass "what the mount wrote through WinFsp is in the pool, which stays CLEAN"
else
  fail "what the mount wrote through WinFsp is in the pool, which stays CLEAN" "$after"
fi
# WinFsp's refusals reach the message: the Win32 error of its status, or the
# status itself when it has none.
refusals=(
  "create:C0000022|1 teskar-mount: could not create WinFsp disk filesystem (Windows error 5)"
  "mount:C0000035|1 teskar-mount: could not set mount point: Q:\\ (Windows error 183)"
  "create:C0FF0001|1 teskar-mount: could not create WinFsp disk filesystem (NTSTATUS 0xC0FF0001)"
)
for refusal in "${refusals[@]}"; do
  asked=${refusal%%|*}
  out=$(TESKAR_WINFSP_DOUBLE_FAIL="$asked" win teskar-mount Q: "$(winpath "$work/fsp/a.img")" \
    "$(winpath "$work/fsp/b.img")")
  status=$?
  expect_same "teskar-mount.exe names WinFsp's refusal $asked" "${refusal#*|}" "$status $out"
done

# --- the control channel of a running mount ---------------------------------
# The stand-in keeps this mount serving until the file "release" exists;
# meanwhile teskarctl and teskar-scrub reach it over its named pipe.
mkdir held
"$linux_bin/teskar-format" 384 held/a.img held/b.img >/dev/null
"$linux_driver" 6 "$work/fill.txt" held/a.img held/b.img >/dev/null
pool_id=$("$linux_bin/teskar-check" held/a.img held/b.img | sed -n 's/^pool_id: //p')
TESKAR_WINFSP_DOUBLE_HOLD="$(winpath "$work/release")" "$wine" "$win_bin/teskar-mount.exe" Q: \
  "$(winpath "$work/held/a.img")" "$(winpath "$work/held/b.img")" >held.log 2>&1 &
held_pid=$!
for _ in $(seq 300); do grep -qs 'Teskar mounted at Q:' held.log && break; sleep 0.1; done
status=$(win teskarctl status Q:; echo "exit $?")
process=$(sed -n 's/^Process: \([0-9]*\),.*/\1/p' <<<"$status")
expect_same "teskarctl.exe status tells what a running mount serves" "Q: mounted
Mount point: Q:\\
Pool id: $pool_id
Format version: 6
Member 0: $(winpath "$work/held/a.img"), 384.0 MiB (402653184 bytes)
Member 1: $(winpath "$work/held/b.img"), 384.0 MiB (402653184 bytes)
Mode: read-write
Process: $process, mounted for H:MM:SS
Used space: N
Free space: N
Last scrub: never
exit 0" "$(sed -E -e 's/mounted for [0-9]+:[0-9]{2}:[0-9]{2}$/mounted for H:MM:SS/' \
  -e 's/^(Used|Free) space: [0-9.]+ [KMG]?i?B \([0-9]+ bytes\)$/\1 space: N/' <<<"$status")"
online=$(win teskar-scrub Q:; echo "exit $?")
list=$(win teskarctl status; echo "exit $?")
expect_same "teskarctl.exe status lists the running mount" \
  "Q: mounted at Q:\\ (process $process, read-write, up H:MM:SS)
exit 0" "$(sed -E 's/up [0-9]+:[0-9]{2}:[0-9]{2}\)$/up H:MM:SS)/' <<<"$list")"
release_held_mount
status=$?
held_pid=
[ $status -eq 0 ] && grep -q '^Teskar mounted at Q:' held.log && ! grep -q 'control channel unavailable' held.log &&
  pass "teskar-mount.exe serves with its control channel and then stops cleanly" ||
  fail "teskar-mount.exe serves with its control channel and then stops cleanly" "exit $status; $(tr -d '\r' <held.log)"
expect_same "teskar-scrub.exe of a mounted drive reports what the offline scrub reports" \
  "$({ "$linux_bin/teskar-scrub" held/a.img held/b.img 2>&1; echo "exit $?"; } | without_paths)" \
  "$(without_paths <<<"$online")"
grep -q '^status: CLEAN$' <<<"$online" && pass "teskar-scrub.exe finds the mounted pool CLEAN" ||
  fail "teskar-scrub.exe finds the mounted pool CLEAN" "$online"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
