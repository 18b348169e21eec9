#!/usr/bin/env bash
# A saved disk's flat file swapped for a link to a file outside the storage while
# its open waits to be retried, run through the real program: the first open
# finds the disk locked (an injected lock error, or a stale lock folder that the
# job's safeToCleanup removes), and the swap lands in the pause before the retry.
# For a backup's destination (base and incremental) and a restore's saved disk the
# job fails with the location error, no file outside the storage changes, and the
# restore writes nothing onto the machine's disk: the files are checked before
# every open, not only the first.
# Also labels: backup restore
# Time limit: 1500
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

# The pause before the retry must outlast the swap, which starts once the log shows
# the failed first open.
printf 'autoUnmount=1\ndiskOpenRetryTimes=1\ndiskOpenRetryInterval=5\n' >"$LAB_WORK/etc/ferrow.conf"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"

# The link leads to an outside disk's flat file of the size of disk 2000: neither
# written by a backup nor read into the machine's disk by a restore.
outside_disk
before=$(fingerprint)
snapshot_changes
app="$export_dir/app"
keep_saved

# job kind | the first open's lock: a library error number, or "stale" (a lock
# folder left behind, removed by the job's safeToCleanup)
rows=(
  "base|15"
  "incremental|20006"
  "base|stale"
  "incremental|stale"
  "restore|15"
)
for row in "${rows[@]}"; do
  IFS='|' read -r kind lock <<<"$row"
  what="$kind, lock $lock"
  put_back_saved
  if [ "$lock" = stale ]; then
    job_of "$kind" --safe-to-cleanup
    echo '{"rules": []}' >"$LAB_WORK/faults.json"
    mkdir "$app/app.vmdk.lck"
    failed_open="app/app.vmdk.lck is removed successfully."
  else
    job_of "$kind"
    # Only the saved disk's open (below this job's mount folder) fails, once.
    printf '{"rules": [{"op": "open", "path": "nfs1.lab_%s/app/app.vmdk", "error": %s, "log": "info", "text": "lab: saved disk locked"}]}\n' \
      "$job" "$lock" >"$LAB_WORK/faults.json"
    failed_open="<VDDK> lab: saved disk locked"
  fi
  machine_before=$(machine_sum)

  # A job that blocks is ended by SIGTERM after 120 s and fails the row below.
  timeout -s TERM -k 30 120 "$FERROW_BIN" "$LAB_WORK/job.json" >"$LAB_WORK/job.out" 2>&1 &
  job_pid=$!
  await "the failed first open ($what)" grep -qF "$failed_open" "$log"
  ln -s "$out_dir/evil-flat.vmdk" "$app/.swap"
  mv -T "$app/.swap" "$app/app-flat.vmdk"
  set +e
  wait "$job_pid"
  rc=$?
  set -e
  job_pid=
  out=$(cat "$LAB_WORK/job.out")

  [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || fail "$what: the job blocked"
  check_refused "$what" "$kind"
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$what: mount left behind: $(ls -A /helvorkelpra)"
  if find "$export_dir" -maxdepth 1 -name '.vm-42.*' | grep -q .; then fail "$what: marker left behind"; fi
done
echo "open retry swap: ok"
