#!/usr/bin/env bash
# Also labels: backup
# A backup never changes a saved disk that a restore is reading: while the
# restore is held at its second read of the saved disk, an incremental backup of
# the same machine fails at once with "ebackup-in-use" and changes nothing on the
# storage; the restore then completes with the copy it began to read.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

# The new copy changes the first area that the restore reads (0) and its last (3M).
labctl write --vm vm-42 --disk 2000 --area 0:64K --area 3M:64K --seed 51 >/dev/null
snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
# The machine's data in the saved areas is overwritten, so that the restore writes
# them all; elsewhere both copies and the machine's disk hold nothing.
labctl write --vm vm-42 --disk 2000 --area 0:128K --area 1M:64K --area 3M:320K --seed 52 >/dev/null
cp --sparse=always "$(vm_flat app)" "$LAB_WORK/app-before"

# The restore's second read of saved disk 2000 (the area at 1M) is held until the
# file "hold" is gone. The machine disk's path ("[ds1] app/app.vmdk") does not
# end in "/app/app.vmdk".
hold="$LAB_WORK/hold"
: >"$hold"
trap 'rc=$?; rm -f "$hold"; set +e; (exit $rc); cleanup' EXIT
echo "{\"rules\": [{\"op\": \"read\", \"path\": \"/app/app.vmdk\", \"nth\": 2, \"holdWhile\": \"$hold\"}]}" \
  >"$LAB_WORK/faults.json"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"

restore_spec "$LAB_WORK/restore.json"
restore_log=$log
"$FERROW_BIN" "$LAB_WORK/restore.json" >"$LAB_WORK/restore.out" 2>&1 &
job_pid=$!
# Its first read (the area at 0) has reached the machine's disk: the second is held.
first_block() { cmp -s -n $((128 * 1024)) "$(vm_flat app)" "$export_dir/app/app-flat.vmdk"; }
await "the first block of the restore" first_block
# The restore loaded the rule at its connects; the backup runs without it.
echo '{"rules": []}' >"$LAB_WORK/faults.json"

saved_sums() { (cd "$export_dir" && find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 md5sum); }
before=$(saved_sums)
lab_job_spec "$LAB_WORK/backup2.json" vm-42 "$snap2" --prev-change-id stale-id
log=$(lab_job_log vm-42 app)
run_job "$LAB_WORK/backup2.json"
[ "$rc" -eq 1 ] || fail "incremental backup during the restore: exit $rc: $out"
[[ "$out" == *"Another job is using this saved disk ("*"(ebackup-in-use)"* ]] || fail "backup failed without its code: $out"
[ "$(saved_sums)" = "$before" ] || fail "the refused backup changed the storage"
if grep -q 'Opening source disk' "$log"; then fail "the refused backup opened a disk"; fi
# The restore is still held: it has written nothing past its first area.
log=$restore_log
kill -0 "$job_pid" 2>/dev/null || fail "the restore ended while held: $(cat "$LAB_WORK/restore.out")"
cmp -s -i $((3 * 1024 * 1024)) -n $((320 * 1024)) "$(vm_flat app)" "$LAB_WORK/app-before" ||
  fail "the restore wrote the area at 3M while held"

rm "$hold"
job_exit
out=$(cat "$LAB_WORK/restore.out")
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
lab_compare "$LAB_WORK/ds/ds1/app/app-$snap1.vmdk" "$(vm_desc app)" || fail "restored disk 2000 differs from the copy"
check_clean
echo "restore during a backup: ok"
