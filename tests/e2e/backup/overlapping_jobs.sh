#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 2400
# A job of a machine that starts while another job of it is copying (a schedule
# firing again, a run by hand) neither waits nor touches the saved disks: it fails
# at once with "ebackup-in-use" and leaves every file of the export as it was,
# and the job under way completes as if alone; its copy is exact, and the next
# incremental copy and a restore build on it. Each row is a machine (disk 2000 of
# 4 MiB, disk 2001 of 1 MiB) with a good copy; job A copies a new snapshot and is
# held at its second read of disk 2000, with the first block on the storage,
# while job B runs. Kinds: "base", "incr" (from the last good change id),
# "restore"; B's options go to lab/demo-jobspec.py ("-": none).
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

rows=(
  # machine  A     B        B's options
  "basincr   base  incr     -"
  "incrbas   incr  base     -"
  "incrsafe  incr  incr     --safe-to-cleanup"
  "restore   incr  restore  -"
)

vmno=0
for row in "${rows[@]}"; do
  read -r name a b bopts <<<"$row"
  vmno=$((vmno + 1))
  [ "$bopts" != - ] || bopts=
  new_machine "vm-$vmno" "$name" $((vmno * 10))
  labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed $((vmno * 10 + 2)) >/dev/null
  new_snap
  hold_job "$a"

  machine=$(machine_sum)
  # shellcheck disable=SC2086
  second_job "$name: $b job during the $a copy" "$b" $bopts
  [ "$(machine_sum)" = "$machine" ] || fail "$name: the $b job wrote the machine's disks"

  release_job
  [ "$rc" -eq 0 ] || fail "$name: job A ($a): exit $rc: $out"
  disks_hold "$name: job A" saved

  good=$snap_id
  labctl write --vm "$vm" --disk 2000 --area 2M:128K --area 3M:64K --seed $((vmno * 10 + 3)) >/dev/null
  new_snap
  backup_ok "$name: next incremental copy" incr
  restore_ok "$name"
  echo "$name: ok"
done
nothing_left
echo "overlapping jobs: ok"
