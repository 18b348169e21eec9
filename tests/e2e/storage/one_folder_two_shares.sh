#!/usr/bin/env bash
# Also labels: backup restore
# Time limit: 1500
# Two shares whose mount folders have one name: nfs1.lab:/backup/sub and
# nfs1.lab:/backup_sub ("/" becomes "_"). In one job session, the job of the
# machine on the first share is held part way through its copy while the job of
# the machine on the other share runs: that job finds the folder mounted from
# the other share and fails at its mount step ("Mounting failed", naming both
# shares) without writing anything; the held job completes with an exact copy,
# and the other machine's restore gives its last backed-up snapshot exactly. In
# each row: the held machine's share, then the other's.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/storage/two_shares.bash" "$@"

rows=(
  # held machine and its share   other machine and its share
  "subx  /backup/sub             suby  /backup_sub"
  "undx  /backup_sub             undy  /backup/sub"
)
vmno=0
for row in "${rows[@]}"; do
  read -r held_name held_share other_name other_share <<<"$row"
  # The other machine, backed up once to its share: the snapshot its restore must give.
  on_share "$other_share"
  vmno=$((vmno + 1))
  other_vm="vm-$vmno"
  new_machine "$other_vm" "$other_name" $((vmno * 10))
  other_good=$snap
  # Within the areas of that copy, which are all that its restore writes back.
  labctl write --vm "$vm" --disk 2000 --area 0:256K --area 2M:128K --seed $((vmno * 10 + 2)) >/dev/null
  new_snap

  on_share "$held_share"
  vmno=$((vmno + 1))
  new_machine "vm-$vmno" "$held_name" $((vmno * 10))
  labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed $((vmno * 10 + 2)) >/dev/null
  new_snap
  hold_job base
  session=$LAB_JOB_ID

  # The other machine's job, in the held job's session.
  on_share "$other_share"
  use_machine "$other_vm"
  before=$(both_shares)
  LAB_JOB_ID=$((session - 1))
  job_spec "$LAB_WORK/other.json" base
  set +e
  out=$(timeout 60 "$FERROW_BIN" "$LAB_WORK/other.json")
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$other_name: exit $rc: $out"
  [[ "$out" == *"nfs1.lab:$held_share"*"nfs1.lab:$other_share"*"(Mounting failed)" ]] ||
    fail "$other_name: not a mount failure naming both shares: $out"
  [ "$(both_shares)" = "$before" ] ||
    fail "$other_name: the shares changed: $(diff <(echo "$before") <(both_shares) || true)"
  if grep -q 'Opening source disk' "$log"; then fail "$other_name: a disk was opened"; fi

  on_share "$held_share"
  use_machine "vm-$vmno"
  kill -0 "$job_pid" 2>/dev/null || fail "$held_name: the held job ended: $(cat "$held_out")"
  release_job
  [ "$rc" -eq 0 ] || fail "$held_name: exit $rc: $out"
  disks_hold "$held_name" saved
  nothing_left

  on_share "$other_share"
  use_machine "$other_vm"
  snap=$other_good
  restore_ok "$other_name: its last backed-up snapshot"
  nothing_left
  echo "$held_name $other_name: ok"
done
echo "one folder name, two shares: ok"
