#!/usr/bin/env bash
# A saved disk's stale lock removed by a backup's safeToCleanup before the open is
# retried, run through the real program. The lock goes only below the storage
# folder and never through a link: with the machine folder swapped for a link to a
# folder outside while the first open is under way, the lock of that name outside
# stays with all it holds, a line says so, and the retry's check fails the job with
# the location error. A plain stale lock goes and the retried open succeeds.
# Also labels: backup
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

printf 'autoUnmount=1\ndiskOpenRetryTimes=1\ndiskOpenRetryInterval=1\n' >"$LAB_WORK/etc/ferrow.conf"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"

app="$export_dir/app"
keep_saved
# A lock folder with files and a folder, as a process that is gone leaves it.
plant_lock() { mkdir -p "$1/inner" && echo 12345 >"$1/owner" && echo y >"$1/inner/x"; }
# The folder outside that the link leads to holds a lock of the saved disk's name.
plant_lock "$out_dir/app/app.vmdk.lck"
before=$(fingerprint)

# The machine folder swapped for a link while the first open of the saved disk is
# held; the open then reports the disk locked.
put_back_saved
job_of base --safe-to-cleanup
hold="$LAB_WORK/hold"
touch "$hold"
printf '{"rules": [{"op": "open", "path": "nfs1.lab_%s/app/app.vmdk", "error": 15, "holdWhile": "%s", "log": "info", "text": "lab: saved disk open held"}]}\n' \
  "$job" "$hold" >"$LAB_WORK/faults.json"
# A job that blocks is ended by SIGTERM after 120 s and fails below.
timeout -s TERM -k 30 120 "$FERROW_BIN" "$LAB_WORK/job.json" >"$LAB_WORK/job.out" 2>&1 &
job_pid=$!
await "the held first open" grep -qF "<VDDK> lab: saved disk open held" "$log"
mv "$app" "$export_dir/.app-real"
ln -s "$out_dir/app" "$app"
rm "$hold"
job_exit
out=$(cat "$LAB_WORK/job.out")
[ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || fail "link: the job blocked"
check_refused "link" base
grep -qF "app/app.vmdk.lck is left as it is: a symbolic link is on its path" "$log" ||
  fail "link: no line says the lock was left"
if grep -qF "app.vmdk.lck is removed successfully." "$log"; then fail "link: a lock was removed"; fi
rm -rf "$export_dir/.app-real"
check_clean

# A plain stale lock of the saved disk: removed once, then the retry opens the disk.
put_back_saved
job_of base --safe-to-cleanup
echo '{"rules": []}' >"$LAB_WORK/faults.json"
plant_lock "$app/app.vmdk.lck"
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "plain: exit $rc: $out"
for line in "Found /helvorkelpra/" "app/app.vmdk.lck is removed successfully." "Retry to open disk /helvorkelpra/"; do
  grep -qF "$line" "$log" || fail "plain: no line \"$line\""
done
[ "$(fingerprint)" = "$before" ] || fail "plain: a file outside the storage changed"
check_clean
echo "stale lock link: ok"
