#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 1500
# The check of written disks removes only the NFS client's own temporary files
# (".nfs" and 24 hex digits), never a file of ours whose name begins with ".nfs"
# too: the lock files of disk nfs01.vmdk, or the marker of a machine whose id
# begins with "nfs".
#   - Machine nfs01 and machine web, web's disks in nfs01's folder. A restore of
#     nfs01 is held part way; a checked backup of web completes and removes only
#     a planted temporary file of the client (reported to the status service
#     too); a backup of nfs01 then fails at once with "ebackup-in-use" and
#     changes nothing; the restore completes exactly.
#   - A backup of machine nfs-3 is held; a checked backup in the same job session
#     of machine rooty, whose disk lies at the export's root, leaves nfs-3's
#     marker and mount in place, and the held backup completes exactly.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

client_tmp=.nfs000000000012abcd00000001

# ---- A restore of nfs01 held while web's disks in its folder are backed up.
new_machine vm-2 web 20 nfs01
web_good=$good
new_machine vm-1 nfs01 10
for f in .nfs01.vmdk.lock .nfs01_1.vmdk.lock; do
  [ -f "$export_dir/nfs01/$f" ] || fail "nfs01's checked backup removed its lock file $f"
done
if grep -q 'Temporary file .nfs01' "$log"; then fail "nfs01's checked backup took its lock files for temporary files"; fi
labctl write --vm vm-1 --disk 2000 --area 0:512K --area 2M:512K --seed 99 >/dev/null
labctl write --vm vm-1 --disk 2001 --area 256K:64K --seed 98 >/dev/null

# The restore's second read of saved disk nfs01.vmdk waits while $hold exists.
: >"$hold"
echo "{\"rules\": [{\"op\": \"read\", \"path\": \"/nfs01/nfs01.vmdk\", \"nth\": 2, \"holdWhile\": \"$hold\"," \
  "\"log\": \"info\", \"text\": \"lab: read held\"}]}" >"$LAB_WORK/faults.json"
job_spec "$LAB_WORK/held.json" restore --concurrent 1
held_log=$log held_out="$LAB_WORK/held.out"
"$FERROW_BIN" "$LAB_WORK/held.json" >"$held_out" 2>&1 &
job_pid=$!
restore_held() {
  kill -0 "$job_pid" 2>/dev/null || fail "the held restore ended: $(cat "$held_out")"
  grep -q '<VDDK> lab: read held$' "$held_log" 2>/dev/null
}
await "the held read of the restore" restore_held
no_faults

# web's checked backup: its disks lie beside nfs01's, as does a temporary file of
# the NFS client.
use_machine vm-2
good=$web_good
labctl write --vm vm-2 --disk 2000 --area 2M:128K --seed 21 >/dev/null
new_snap
: >"$export_dir/nfs01/$client_tmp"
status_before=$(wc -l <"$LAB_WORK/status.jsonl")
backup_ok "web: checked backup during nfs01's restore" incr
grep -q '\[I\] Data verification is enabled\.' "$log" || fail "web's backup was not checked"
for f in .nfs01.vmdk.lock .nfs01_1.vmdk.lock; do
  [ -f "$export_dir/nfs01/$f" ] || fail "web's checked backup removed nfs01's lock file $f"
done
if grep -q 'Temporary file .nfs01' "$log"; then fail "web's checked backup took a lock file for a temporary file"; fi
[ ! -e "$export_dir/nfs01/$client_tmp" ] || fail "the NFS client's temporary file was not removed"
msg="Temporary file $client_tmp exists in /helvorkelpra/[^ ]*/nfs01, let's remove it\."
grep -q "\[I\] $msg" "$log" || fail "the removal of the client's temporary file was not logged"
tail -n +"$((status_before + 1))" "$LAB_WORK/status.jsonl" | grep -q "$msg" ||
  fail "the removal of the client's temporary file was not sent to the status service"

# A base backup of nfs01 (of the snapshot the restore reads back; the machine's
# disks are the restore's) meets the restore's locks: it fails at once and
# changes nothing.
use_machine vm-1
before=$(storage_sums)
job_spec "$LAB_WORK/second.json" base
set +e
out=$(timeout 60 "$FERROW_BIN" "$LAB_WORK/second.json")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "nfs01's backup during its restore: exit $rc: $out"
[[ "$out" == *"Another job is using this saved disk (/helvorkelpra/"*"/nfs01/nfs01.vmdk). (ebackup-in-use)"* ]] ||
  fail "nfs01's backup was not refused as in use: $out"
if grep -q 'Opening source disk' "$log"; then fail "nfs01's refused backup opened a disk"; fi
[ "$(storage_sums)" = "$before" ] || fail "nfs01's refused backup changed the export"

release_job
[ "$rc" -eq 0 ] || fail "nfs01's restore: exit $rc: $out"
disks_hold "nfs01's restore" restored

# ---- A marker whose machine id begins with "nfs", at the root of the export.
new_machine nfs-3 keep 30
labctl write --vm nfs-3 --disk 2000 --area 0:256K --seed 32 >/dev/null
new_snap
hold_job incr
held_id=$LAB_JOB_ID
markers=$(cd "$export_dir" && ls -A | grep '^\.nfs-3\.') || fail "no marker of the held job"
mount_folder=$(findmnt -rn -o TARGET | grep '^/helvorkelpra/') || fail "the held job's export is not mounted"

vm=vm-4 name=rooty folder=rooty
labctl create-vm --vm "$vm" --name "$name" --disk-path "[ds1] rooty.vmdk" --disk 1M >/dev/null
labctl write --vm "$vm" --disk 2000 --area 0:128K --seed 40 >/dev/null
new_snap
# The same job session as the held backup: the two share the mount folder.
LAB_JOB_ID=$((held_id - 1))
backup_ok "rooty: checked backup at the export's root" base
grep -q '\[I\] Data verification is enabled\.' "$log" || fail "rooty's backup was not checked"
[ "$(cd "$export_dir" && ls -A | grep '^\.nfs-3\.')" = "$markers" ] ||
  fail "rooty's checked backup removed the marker of machine nfs-3"
[ "$(findmnt -rn -o TARGET | grep '^/helvorkelpra/')" = "$mount_folder" ] ||
  fail "rooty's backup unmounted the held job's folder"

use_machine nfs-3
release_job
[ "$rc" -eq 0 ] || fail "nfs-3's held backup: exit $rc: $out"
disks_hold "nfs-3's held backup" saved
nothing_left
if ls -A "$export_dir" | grep -q '^\.nfs-3\.'; then fail "marker of nfs-3 left behind"; fi
echo "nfs-named disks and markers: ok"
