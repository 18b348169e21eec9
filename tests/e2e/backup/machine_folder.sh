#!/usr/bin/env bash
# Time limit: 3600
# A machine folder holds the configuration copies and the backup metadata file of
# one machine. Datastores may share an export: two machines named alike, x on
# "[ds1] N/N.vmx" with the disks N/xa.vmdk and N/xb.vmdk and y on "[ds2] N/N.vmx"
# with the disk N/ya.vmdk, have one machine folder N there although their disks
# differ. Each row is one such pair on one export and the backups made in turn,
# each of new data in a new snapshot:
#   x, y        a backup of the machine with all its disks
#   x0, x1      a backup of x with its first or its second disk alone
#   x@ds3       a backup of x moved to ds3, on the same export: its vmx and disks
#               on "[ds3] N/...", their uuids as they were
#   x0@ds3      x moved to ds3, with its first disk alone
#   strip       (no job) the metadata file loses its "vmxPath", as one written
#               before files named their machine
#   newid       (no job) x is registered again under a new managed-object id
# and after each job what it did:
#   ok       exit 0, the saved disks equal the snapshot, the vmx copy is the
#            machine's and the metadata file names the job's vmx path
#   incr     ok, and every disk was copied from the change id that the metadata
#            file recorded as complete (an incremental copy built on the saved one)
#   refused  exit 1 with "ebackup-destination-location", a text naming the folder
#            and the other machine's vmx path, before a disk was opened and without
#            a change on the export but the lock files it took first: the metadata
#            file's and those of its saved disks' files
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # name    jobs
  "alike    x=ok y=refused x=incr"
  "onebyone x0=ok x1=ok x1=incr x0=ok"
  "moved    x=ok x@ds3=incr y=refused"
  # A file without "vmxPath" lets y in; from then on the folder is y's, but for the
  # disks of x that have a copy in it.
  "oldfile  x0=ok strip y=ok x1=refused x=ok"
  # The metadata file records the last job's disks only: x0's saved copy tells
  # that the folder is x's after a move.
  "parts    x0=ok x1=ok newid x0@ds3=ok x0@ds3=incr x1=ok y=refused"
)

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
lab_start_services
export_dir=$(lab_export_dir)

# Every entry below the export but the lock files, with each file's checksum.
storage() {
  (cd "$export_dir" && find . ! -name '.*.lock' -printf '%y %p\n' | sort &&
    find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 -r md5sum)
}
locks() { (cd "$export_dir" && find . -name '.*.lock' | sort); }
# The lock files of the metadata file of folder $1 and of the saved disks $2...
# (paths below the export).
locks_of() {
  local d dir b
  echo "./$1/.backupMetadata.json.lock"
  for d in "${@:2}"; do
    dir=$(dirname "$d")
    b=$(basename "$d" .vmdk)
    printf './%s/.%s\n' "$dir" "$b.vmdk.lock" "$dir" "$b-flat.vmdk.lock" "$dir" "$b.json.lock" "$dir" "$b.partial.lock"
  done
}
# A value of the lab's record of machine $1 (a Python expression over its record m).
vm_info() { info "(lambda m: $2)(d['vms']['$1'])"; }
meta_value() { lab_json "$1" <"$export_dir/$name/backupMetadata.json"; }
ds_of() { local ds=${1%%]*}; echo "${ds#\[}"; }

vmno=0
for row in "${rows[@]}"; do
  read -r name jobs <<<"$row"
  x=vm-$((vmno + 1))
  y=vm-$((vmno + 2))
  vmno=$((vmno + 2))
  labctl create-vm --vm "$x" --name "$name" --ds ds1 --disk 2M --disk 2M \
    --disk-path "[ds1] $name/xa.vmdk" --disk-path "[ds1] $name/xb.vmdk" >/dev/null
  labctl create-vm --vm "$y" --name "$name" --ds ds2 --disk 2M --disk-path "[ds2] $name/ya.vmdk" >/dev/null
  [ "$(vm_info "$y" "m['vmxPath']")" = "[ds2] $name/$name.vmx" ] || fail "$name: y's vmx path"
  # The two vmx files differ, so that a copy of one never passes for the other.
  echo "uuid.bios = \"$x\"" >>"$LAB_WORK/ds/ds1/$name/$name.vmx"
  echo "uuid.bios = \"$y\"" >>"$LAB_WORK/ds/ds2/$name/$name.vmx"
  cmp -s "$LAB_WORK/ds/ds1/$name/$name.vmx" "$LAB_WORK/ds/ds2/$name/$name.vmx" && fail "$name: the vmx files are alike"
  seed=0
  for step in $jobs; do
    if [ "$step" = strip ]; then
      $LAB_PY - "$export_dir/$name/backupMetadata.json" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
del d["vmxPath"]
json.dump(d, open(sys.argv[1], "w"), indent=4)
EOF
      continue
    fi
    if [ "$step" = newid ]; then
      newx=vm-$((900 + vmno))
      $LAB_PY - "$LAB_WORK/lab/inventory.json" "$x" "$newx" <<'EOF'
import json, sys
path, old, new = sys.argv[1:]
d = json.load(open(path))
d["vms"][new] = d["vms"].pop(old)
json.dump(d, open(path, "w"), indent=2, sort_keys=True)
EOF
      x=$newx
      continue
    fi
    job=${step%%=*}
    expect=${step#*=}
    what="$name: backup $job"
    case $job in
      x* ) vm=$x ;;
      y ) vm=$y ;;
    esac
    # New data on every disk of the machine, in a new snapshot.
    for key in $(vm_info "$vm" "' '.join(str(k['deviceKey']) for k in m['disks'])"); do
      seed=$((seed + 1))
      labctl write --vm "$vm" --disk "$key" --area 0:128K --area 1M:64K --seed $((vmno * 100 + seed)) >/dev/null
    done
    snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
    # An incremental copy takes its change id from the metadata file, any other a base copy.
    from="*"
    [ "$expect" != incr ] || from=stale-id
    lab_job_spec "$LAB_WORK/job.json" "$vm" "$snap" --prev-change-id "$from"
    # The job's disks (x0, x1: one of them) and its datastore (x@ds3: the moved machine).
    $LAB_PY - "$LAB_WORK/job.json" "$job" <<'EOF'
import json, re, sys
path, job = sys.argv[1:]
d = json.load(open(path))
disk = re.fullmatch(r"[xy](\d?)(@ds3)?", job).group(1)
if disk:
    d["disks"] = [d["disks"][int(disk)]]
if job.endswith("@ds3"):
    d["vmxPath"] = d["vmxPath"].replace("[ds1]", "[ds3]")
    for k in d["disks"]:
        k["sourcePath"] = k["sourcePath"].replace("[ds1]", "[ds3]")
    d["nfsInfo"]["ds3"] = d["nfsInfo"]["ds1"]
json.dump(d, open(path, "w"), indent=2)
EOF
    vmx=$(lab_json 'd["vmxPath"]' <"$LAB_WORK/job.json")
    mapfile -t disks < <(lab_json '"\n".join(k["sourcePath"] for k in d["disks"])' <"$LAB_WORK/job.json")
    mapfile -t uuids < <(lab_json '"\n".join(k["sourceUuid"] for k in d["disks"])' <"$LAB_WORK/job.json")
    # The change id that the metadata file records as complete for each disk.
    prev=()
    for u in "${uuids[@]}"; do
      if [ -f "$export_dir/$name/backupMetadata.json" ]; then
        prev+=("$(meta_value "next((x['changeId'] for x in d['disks'] if x['status'] == 'complete' and x['sourceUuid'] == '$u'), '')")")
      else
        prev+=("")
      fi
    done
    other=
    [ ! -f "$export_dir/$name/backupMetadata.json" ] || other=$(meta_value 'd.get("vmxPath") or ""')
    before=$(storage)
    before_locks=$(locks)
    log=$(lab_job_log "$vm" "$name")
    run_job "$LAB_WORK/job.json"
    if [ "$expect" = refused ]; then
      [ "$rc" -eq 1 ] || fail "$what: exit $rc: $out"
      [ -n "$other" ] || fail "$what: the metadata file names no machine"
      want="/$name) holds the copies of another machine ($other); machine ($vmx) is not saved over them. To replace them, remove that folder's configuration copies and backupMetadata.json first. (ebackup-destination-location)"
      [[ "$out" == *"The machine folder (/helvorkelpra/"*"$want"* ]] || fail "$what: refused without its text and code: $out"
      if grep -q 'Opening source disk' "$log"; then fail "$what: a disk was opened"; fi
      [ "$(storage)" = "$before" ] || fail "$what: the export changed: $(diff <(echo "$before") <(storage) || true)"
      want_locks=$(locks_of "$name" "${disks[@]#*] }" | sort)
      now_locks=$(locks)
      extra=$(comm -13 <(sort -u <(echo "$before_locks") <(echo "$want_locks")) <(echo "$now_locks"))
      [ -z "$extra" ] || fail "$what: other lock files made: $extra"
      missing=$(comm -23 <(echo "$want_locks") <(echo "$now_locks"))
      [ -z "$missing" ] || fail "$what: lock files missing: $missing"
      echo "$what: refused"
      continue
    fi
    [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
    for i in "${!disks[@]}"; do
      rel=${disks[$i]#*] }
      snapdesc=$(vm_info "$vm" "[k for k in m['disks'] if k['uuid'] == '${uuids[$i]}'][0]['path']")
      snapdesc="$LAB_WORK/ds/$(ds_of "$snapdesc")/${snapdesc#*] }"
      lab_compare "${snapdesc%.vmdk}-$snap.vmdk" "$export_dir/$rel" >/dev/null || fail "$what: saved ${disks[$i]} differs from the snapshot"
      if [ "$expect" = incr ]; then
        [ -n "${prev[$i]}" ] || fail "$what: no completed record of ${disks[$i]} to build on"
        grep -qF "Effective prevChangeId is (${prev[$i]}) for disk (${disks[$i]})." "$log" ||
          fail "$what: ${disks[$i]} not copied from the recorded change id ${prev[$i]}"
      fi
    done
    cmp -s "$export_dir/$name/$name.vmx" "$LAB_WORK/ds/$(ds_of "$(vm_info "$vm" "m['vmxPath']")")/$name/$name.vmx" ||
      fail "$what: the vmx copy is not the machine's"
    [ "$(meta_value 'd.get("vmxPath")')" = "$vmx" ] || fail "$what: metadata file: $(cat "$export_dir/$name/backupMetadata.json")"
    echo "$what: $expect"
  done
done
echo "one machine per machine folder: ok"
