#!/usr/bin/env bash
# Also labels: backup
# Two shares whose mount folders have one name: nfs1.lab:/backup/sub and
# nfs1.lab:/backup_sub ("/" becomes "_"). The job of machine x (on the first)
# is held at its connect, after its mount and marker and before its re-check.
# Its folder is unmounted under it, and the job of machine y (on the other
# share) of the same job session mounts its share there and is held at its own
# connect: before x's re-check ("at once"), or, in the row "mounting again",
# while the mount try of x's re-check (which found the folder not mounted)
# hangs, so that the try fails on a mounted folder. Either way x's re-check
# finds the folder mounted from the other share: x fails ("Mounting failed",
# naming both shares) without writing anything, leaves no marker on its own
# share and nothing of it on the other's, and leaves y's mount alone; y then
# completes with an exact copy and its end releases the folder.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/storage/two_shares.bash" "$@"
markers_of() { find "$exports/backup/sub" "$exports/backup_sub" -maxdepth 1 -name ".$1.*"; }
runs_a_program() { pgrep -P "$1" >/dev/null; }
y_hold="$LAB_WORK/hold-y"
trap 'rc=$?; rm -f "$hold" "$y_hold"; set +e; [ -z "${y_pid:-}" ] || kill "$y_pid"; (exit $rc); cleanup' EXIT

# y: backed up once to its share, then changed.
on_share /backup_sub
new_machine vm-1 ymach 10
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 2M:128K --seed 12 >/dev/null
new_snap
# x: backed up once to its share, then changed.
on_share /backup/sub
new_machine vm-2 xmach 20
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed 22 >/dev/null
new_snap

# row WHEN: one run of the scenario (see above).
row() {
  local when=$1 mfolder before stand_in
  # x's job, held before its re-check.
  on_share /backup/sub
  use_machine vm-2
  connect_hold "$hold"
  job_spec "$LAB_WORK/x.json" base
  x_log=$log session=$LAB_JOB_ID
  local hang=()
  if [ "$when" = "mounting again" ]; then
    # The re-check's mount try hangs (until it is ended below); x's first mount
    # finds its share mounted already and makes no try.
    hang=(env FERROW_MOUNT_HANG=300)
    mfolder=/helvorkelpra/helvorkelpra__backup_sub_nfs1.lab_$session
    mkdir -p "$mfolder"
    mount -o rw nfs1.lab:/backup/sub "$mfolder"
  fi
  "${hang[@]}" "$FERROW_BIN" "$LAB_WORK/x.json" >"$LAB_WORK/x.out" 2>&1 &
  job_pid=$!
  await "$when: x held at its connect" held_at_connect "$job_pid" "$x_log"
  mfolder=$(ls -d /helvorkelpra/helvorkelpra_* 2>/dev/null)
  [ -n "$(markers_of vm-2)" ] || fail "$when: x made no marker on its share"
  # Unmounted under x (another process of the job between a mount and its marker).
  umount -l "$mfolder"
  if [ "$when" = "mounting again" ]; then
    rm -f "$hold"
    await "$when: x's re-check mounting again" grep -qF "Recheck found mountpoint $mfolder is not mounted" "$x_log"
    await "$when: x's mount try" runs_a_program "$job_pid"
    stand_in=$(pgrep -P "$job_pid")
  fi

  # y's job in x's session mounts the other share at that folder name and is held.
  on_share /backup_sub
  use_machine vm-1
  connect_hold "$y_hold"
  LAB_JOB_ID=$((session - 1))
  job_spec "$LAB_WORK/y.json" base
  y_log=$log
  "$FERROW_BIN" "$LAB_WORK/y.json" >"$LAB_WORK/y.out" 2>&1 &
  y_pid=$!
  await "$when: y held at its connect" held_at_connect "$y_pid" "$y_log"
  no_faults
  [ "$(awk '$2 == "'"$mfolder"'" {s = $1} END {print s}' /etc/mtab)" = nfs1.lab:/backup_sub ] ||
    fail "$when: y did not mount its share at $mfolder: $(cat /etc/mtab)"

  # x's re-check finds the other share.
  before=$(both_shares | grep -v ' \./\.vm-2\.')
  rm -f "$hold"
  # The hanging try ends as a failed one (its folder is mounted by now).
  [ -z "${stand_in:-}" ] || kill "$stand_in"
  job_exit
  out=$(cat "$LAB_WORK/x.out")
  log=$x_log
  [ "$rc" -eq 1 ] || fail "$when: x: exit $rc: $out"
  [[ "$out" == *"$mfolder"*"nfs1.lab:/backup_sub"*"nfs1.lab:/backup/sub"*"(Mounting failed)" ]] ||
    fail "$when: x: not a mount failure naming both shares: $out"
  if grep -q 'Opening source disk' "$x_log"; then fail "$when: x: a disk was opened"; fi
  [ "$(both_shares)" = "$before" ] ||
    fail "$when: x: the shares changed: $(diff <(echo "$before") <(both_shares) || true)"
  [ -z "$(markers_of vm-2)" ] || fail "$when: x left its marker: $(markers_of vm-2)"
  mountpoint -q "$mfolder" || fail "$when: x unmounted y's folder"
  [ -n "$(markers_of vm-1)" ] || fail "$when: y's marker is gone"

  # y completes exactly and releases the folder.
  rm -f "$y_hold"
  set +e
  wait "$y_pid"
  rc=$?
  set -e
  y_pid=
  out=$(cat "$LAB_WORK/y.out")
  log=$y_log
  [ "$rc" -eq 0 ] || fail "$when: y: exit $rc: $out"
  disks_hold "$when: ymach" saved
  nothing_left
  [ -z "$(markers_of vm-1)" ] || fail "$when: y left its marker"
}

for when in "at once" "mounting again"; do
  row "$when"
  echo "re-check, folder mounted from another share ($when): ok"
done
