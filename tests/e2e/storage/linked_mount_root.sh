#!/usr/bin/env bash
# Also labels: backup
# The mount root /helvorkelpra is a link to a folder of a larger partition, and
# the mount table names each mount folder by its resolved path, as the kernel's
# does. The job of one machine is held part way through its copy; the job of a
# second machine of the same job session finds the folder mounted and uses it,
# exactly; the first completes exactly and, as the last of the session, releases
# the folder.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

# Inside the harness's private root.
rmdir /helvorkelpra
mkdir -p /big/mounts
ln -s /big/mounts /helvorkelpra

new_machine vm-1 firstm 10
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed 12 >/dev/null
new_snap
new_machine vm-2 secondm 20
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 2M:128K --seed 22 >/dev/null
new_snap

use_machine vm-1
hold_job base
session=$LAB_JOB_ID
mfolder=$(ls -d /helvorkelpra/helvorkelpra_*)
real=/big/mounts/${mfolder##*/}
[ "$(awk '$2 == "'"$real"'" {s = $1} END {print s}' /etc/mtab)" = nfs1.lab:/backup ] ||
  fail "the mount table does not name $real: $(cat /etc/mtab)"
if grep -q " $mfolder " /etc/mtab; then fail "the mount table names the unresolved $mfolder"; fi

# The second machine, in the held job's session.
use_machine vm-2
LAB_JOB_ID=$((session - 1))
job_spec "$LAB_WORK/second.json" base
run_job "$LAB_WORK/second.json"
[ "$rc" -eq 0 ] || fail "secondm: exit $rc: $out"
grep -qF "Mountpoint $mfolder is already mounted" "$log" || fail "secondm did not find the folder mounted"
disks_hold secondm saved
mountpoint -q "$mfolder" || fail "secondm released the folder that the held job uses"

use_machine vm-1
release_job
[ "$rc" -eq 0 ] || fail "firstm: exit $rc: $out"
disks_hold firstm saved
nothing_left
[ -z "$(ls -A /big/mounts)" ] || fail "left behind: $(ls -A /big/mounts)"
echo "linked mount root: ok"
