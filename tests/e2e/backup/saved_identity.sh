#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 2400
# A saved disk holds the copy of one source disk. A disk is saved at its export's
# folder joined with its path on its datastore, and datastores may share an
# export: there two disks at one relative path would share one saved file, and a
# restore could give a machine another disk's data. Each row is a layout of
# machines on the datastores ds1 and ds2 and of their exports, then what the
# backup of each machine does (in order), then what a restore of each does:
#   pair     one machine with the disks "[ds1] N/N.vmdk" and "[ds2] N/N.vmdk"
#   twins    two machines both named N, on "[ds1] N/N.vmdk" and "[ds2] N/N.vmdk"
#   one      both datastores on nfs1.lab:/backup
#   each     ds1 on nfs1.lab:/backup, ds2 on nfs2.lab:/backup
#   ok       the job exits 0: a backup's saved disks equal the snapshot, a
#            restore gives the machine's disks the snapshot back
#   refused  the job exits 1 with "ebackup-destination-location" (the text of a
#            backup names its two disks and the file, or the disk whose copy is
#            there; that of a restore the copy's disk and its own) before it
#            opens a disk or changes anything on the exports (lock files aside);
#            a refused restore leaves the machine's disks as they were
#   -        no job
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # name    layout  exports  backups     restores
  "pairone  pair    one      refused     -"
  "paireach pair    each     ok          ok"
  "twinone  twins   one      ok,refused  ok,refused"
  "twinhalf twins   one      ok,-        ok,refused"
  "twineach twins   each     ok,ok       ok,ok"
)

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
lab_start_services
export1=$(lab_export_dir)
export2=$FERROW_LAB_EXPORTS/nfs2.lab/backup
mkdir -p "$export2"

# Every entry below both exports but the lock files, with each file's checksum.
storage() {
  (cd "$FERROW_LAB_EXPORTS" && find . ! -name '.*.lock' -printf '%y %p\n' | sort &&
    find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 -r md5sum)
}
# The export folder that the row's job files give to datastore $1.
export_of() { if [ "$1" = ds2 ] && [ "$exports" = each ]; then echo "$export2"; else echo "$export1"; fi; }
# The datastore paths of machine $1's disks, one a line; its disks' device keys;
# the UUID of its first disk.
paths_of() { info "'\n'.join(x['path'] for x in d['vms']['$1']['disks'])"; }
keys_of() { info "' '.join(str(x['deviceKey']) for x in d['vms']['$1']['disks'])"; }
uuid_of() { info "d['vms']['$1']['disks'][0]['uuid']"; }
# Where datastore path $1 lies: on the machine, in snapshot $2, on the exports.
ds_of() { local ds=${1%%]*}; echo "${ds#\[}"; }
machine_desc() { echo "$LAB_WORK/ds/$(ds_of "$1")/${1#*] }"; }
snap_of() { local p; p=$(machine_desc "$1"); echo "${p%.vmdk}-$2.vmdk"; }
saved_of() { echo "$(export_of "$(ds_of "$1")")/${1#*] }"; }
# The checksums of machine $1's flat files.
machine_sums() {
  local d p
  while read -r d; do
    p=$(machine_desc "$d")
    md5sum <"${p%.vmdk}-flat.vmdk"
  done < <(paths_of "$1")
}

# Whether text $1 holds the texts that follow, in their order.
in_order() {
  local rest=$1 piece
  shift
  for piece in "$@"; do
    [[ "$rest" == *"$piece"* ]] || return 1
    rest=${rest#*"$piece"}
  done
}
# refused WHAT TEXT...: the last job exited 1 with the location error, its text
# holding the TEXTs in order, before it opened a disk or changed anything on the
# exports.
refused() {
  local what=$1
  shift
  [ "$rc" -eq 1 ] || fail "$what: exit $rc: $out"
  in_order "$out" "$@" "(ebackup-destination-location)" || fail "$what: refused without its text and code: $out"
  if grep -q 'Opening source disk' "$log"; then fail "$what: a disk was opened"; fi
  [ "$(storage)" = "$before" ] || fail "$what: the exports changed: $(diff <(echo "$before") <(storage) || true)"
}

# The areas written on every disk (with data of its own), and overwritten before
# a restore.
areas=(--area 0:192K --area 1M:64K --area 1664K:100K)
declare -A snaps=()
vmno=0
for row in "${rows[@]}"; do
  read -r name layout exports backups restores <<<"$row"
  opts=()
  [ "$exports" = one ] || opts=(--ds-share "ds2=nfs2.lab:/backup")
  vms=()
  if [ "$layout" = pair ]; then
    vmno=$((vmno + 1))
    vms=("vm-$vmno")
    labctl create-vm --vm "vm-$vmno" --name "$name" --disk 2M --disk 2M \
      --disk-path "[ds1] $name/$name.vmdk" --disk-path "[ds2] $name/$name.vmdk" >/dev/null
  else
    for ds in ds1 ds2; do
      vmno=$((vmno + 1))
      vms+=("vm-$vmno")
      labctl create-vm --vm "vm-$vmno" --name "$name" --ds "$ds" --disk 2M >/dev/null
    done
  fi
  # One snapshot of each machine. The row's two disks at one relative path hold
  # different data, so that a copy of one never passes for the other.
  alike=()
  for vm in "${vms[@]}"; do
    for key in $(keys_of "$vm"); do
      labctl write --vm "$vm" --disk "$key" "${areas[@]}" --seed $((${vm#vm-} * 100 + key)) >/dev/null
    done
    snaps[$vm]=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
    while read -r d; do alike+=("$(snap_of "$d" "${snaps[$vm]}")"); done < <(paths_of "$vm")
  done
  if lab_compare "${alike[@]}" >/dev/null; then fail "$name: both disks hold the same data"; fi

  IFS=, read -r -a expect <<<"$backups"
  for i in "${!vms[@]}"; do
    [ "${expect[$i]}" != - ] || continue
    vm=${vms[$i]}
    what="$name: backup of $vm"
    first=; [ -e "$export1/$name" ] || first=1
    before=$(storage)
    lab_job_spec "$LAB_WORK/$vm.json" "$vm" "${snaps[$vm]}" "${opts[@]}"
    log=$(lab_job_log "$vm" "$name")
    run_job "$LAB_WORK/$vm.json"
    mapfile -t disks < <(paths_of "$vm")
    if [ "${expect[$i]}" = ok ]; then
      [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
      for d in "${disks[@]}"; do
        lab_compare "$(snap_of "$d" "${snaps[$vm]}")" "$(saved_of "$d")" >/dev/null || fail "$what: saved $d differs from the snapshot"
        [ ! -e "$(saved_of "$d" | sed 's/\.vmdk$/.partial/')" ] || fail "$what: saved $d carries the mark"
      done
    elif [ "$layout" = pair ]; then
      refused "$what" "Disks (${disks[0]}) and (${disks[1]}) would both be saved to (/helvorkelpra/" "/$name/$name.vmdk)."
      [ -z "$first" ] || [ ! -e "$export1/$name/$name.vmx" ] || fail "$what: the vmx was copied"
    else
      # The copy there is the other machine's; the text names both disks and how to replace it.
      why="/$name/$name.vmdk) holds the copy of another disk ([ds1] $name/$name.vmdk) ($(uuid_of "${vms[0]}"));"
      refused "$what" "The saved disk (/helvorkelpra/" "$why disk (${disks[0]}) ($(uuid_of "$vm"))" \
        "is not saved over it. To replace that copy, remove the saved disk's files first."
    fi
  done

  IFS=, read -r -a expect <<<"$restores"
  for i in "${!expect[@]}"; do
    [ "${expect[$i]}" != - ] || continue
    vm=${vms[$i]}
    what="$name: restore of $vm"
    mapfile -t disks < <(paths_of "$vm")
    # The machine's data is overwritten, so that a restore must write it all back.
    for key in $(keys_of "$vm"); do
      labctl write --vm "$vm" --disk "$key" "${areas[@]}" --seed $((${vm#vm-} * 100 + key + 50)) >/dev/null
    done
    machine=$(machine_sums "$vm")
    before=$(storage)
    lab_job_spec "$LAB_WORK/$vm-restore.json" "$vm" "${snaps[$vm]}" --restore "${opts[@]}"
    log=$(lab_job_log "$vm" "$name")
    run_job "$LAB_WORK/$vm-restore.json"
    if [ "${expect[$i]}" = ok ]; then
      [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
      for d in "${disks[@]}"; do
        lab_compare "$(snap_of "$d" "${snaps[$vm]}")" "$(machine_desc "$d")" >/dev/null || fail "$what: $d differs from its snapshot"
      done
    else
      other=${vms[0]}
      why="/$name/$name.vmdk) holds the copy of disk ([ds1] $name/$name.vmdk) ($(uuid_of "$other")),"
      refused "$what" "The saved disk (/helvorkelpra/" "$why not of disk (${disks[0]}) ($(uuid_of "$vm")); it is not restored from."
      [ "$(machine_sums "$vm")" = "$machine" ] || fail "$what: the machine's disks changed"
    fi
  done
  echo "$name: ok"
done
echo "saved disks of one source disk each: ok"
