#!/usr/bin/env bash
# Saved descriptors that whoever can write to the export changed, run through the
# real program: one that names a parent disk outside the storage (the disk library
# would open it by that path) and one larger than a descriptor ever is (16 KiB,
# here padded with comment lines). A restore from such a disk, and an incremental
# backup onto it, fail with the location error; the machine's disk and the files
# outside the storage stay as they were.
# Also labels: backup restore
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

# A disk outside the storage, of data of its own.
outside_disk
before=$(fingerprint)
snapshot_changes
app="$export_dir/app"
keep_saved

# Changes to the saved descriptor of disk 2000.
name_parent() { sed -i "/^parentCID=/a parentFileNameHint=\"$out_dir/evil.vmdk\"" "$app/app.vmdk"; }
pad_past_16k() {
  local i
  for i in $(seq 400); do printf '# padding line %04d of a descriptor grown past its limit\n' "$i"; done >>"$app/app.vmdk"
}

# job kind | change
rows=(
  "restore|name_parent"
  "restore|pad_past_16k"
  "incremental|name_parent"
  "incremental|pad_past_16k"
)
for row in "${rows[@]}"; do
  IFS='|' read -r kind change <<<"$row"
  what="$kind, $change"
  put_back_saved
  $change
  case $change in
    name_parent) grep -qx "parentFileNameHint=\"$out_dir/evil.vmdk\"" "$app/app.vmdk" || fail "$what: no parent line" ;;
    pad_past_16k) [ "$(stat -c %s "$app/app.vmdk")" -gt 16384 ] || fail "$what: descriptor not past 16 KiB" ;;
  esac
  job_of "$kind"
  # Different from the saved copy, so that any restore of it shows.
  if [ "$kind" = restore ]; then damage app 2000 31; fi
  machine_before=$(machine_sum)
  run_job "$LAB_WORK/job.json"
  check_refused "$what" "$kind"
  check_clean
done
echo "saved descriptors: ok"
