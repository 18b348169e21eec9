#!/usr/bin/env bash
# A backup whose second export cannot be mounted after the first one was: the job
# fails at its mount step and leaves nothing mounted, unless a marker of another
# process of the same job on this host holds the folder.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 1M >/dev/null
snap=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)

# partial_job: a job whose exports are visited in key order, "ds1" (mounted) before
# "ds2" (its host cannot be resolved); sets job and log, runs it and checks its failure.
partial_job() {
  lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap"
  job=$LAB_JOB_ID
  log=$(lab_job_log vm-42 app)
  $LAB_PY -c 'import json, sys
d = json.load(open(sys.argv[1]))
d["nfsInfo"]["ds2"] = {"host": "nohost.invalid", "sharePath": "/backup"}
open(sys.argv[1], "w").write(json.dumps(d, indent=2))' "$LAB_WORK/job.json"
  folder="/helvorkelpra/helvorkelpra__backup_nfs1.lab_$job"
  run_job "$LAB_WORK/job.json"
  [ "$rc" -eq 1 ] || fail "exit $rc: $out"
  [[ "$out" == "Invalid host. lookup nohost.invalid: "*"(Mounting failed)" ]] || fail "output: $out"
  grep -q "Command mount succeeded for $folder\$" "$log" || fail "the first export was not mounted"
  if grep -q 'marker file created' "$log"; then fail "a marker was made"; fi
}

# ---- Nothing else holds the folder: it is unmounted and removed.
partial_job
grep -q "Unmounting $folder\.\.\.\$" "$log" || fail "no unmount line"
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"

# ---- Another machine of the same job on this host marks the export: the folder stays.
hostid=$(hostid)
touch "$export_dir/.vm-9.$hostid.$((LAB_JOB_ID + 1))"
partial_job
grep -q "Backup for other VMs is still in progress, skip unmount $folder\$" "$log" || fail "no skip line"
mountpoint -q "$folder" || fail "the folder that another process marks was unmounted"
umount -l "$folder"
echo "partial mount failure: ok"
