#!/usr/bin/env bash
# A backup whose standard output has no reader any more (ferrow -c job.json |
# head -c 10 leaves that after head's one read), and whose log folder holds a
# link planted at the kept job file's name: the job still ends as it should,
# posts its final state, and leaves no mount or marker behind; the failed console
# lines and the link are reported on standard error, the link's target is kept.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-5 --name web --disk 2M >/dev/null
labctl write --vm vm-5 --disk 2000 --area 0:256K >/dev/null
snap=$(labctl snapshot --vm vm-5 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)

lab_job_spec "$LAB_WORK/job1.json" vm-5 "$snap"
job1=$LAB_JOB_ID
log=$(lab_job_log vm-5 web)
kept="${log%.log}.json"
mkdir -m 0777 -p "$(dirname "$log")"
echo "keep me" >"$LAB_WORK/precious"
chmod 600 "$LAB_WORK/precious"
ln -s "$LAB_WORK/precious" "$kept"

# The reader end is closed before the program starts, so that every write to
# standard output fails, from the first line on.
set +e
$LAB_PY - "$LAB_WORK/err" "$FERROW_BIN" -c "$LAB_WORK/job1.json" <<'PY'
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
with open(sys.argv[1], "w") as err:
    sys.exit(subprocess.run(sys.argv[2:], stdout=w, stderr=err).returncode % 256)
PY
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "exit $rc: $(tail -n 5 "$LAB_WORK/err")"
grep -q '^ferrow logger: console write failed: Broken pipe$' "$LAB_WORK/err" || fail "no report: $(head "$LAB_WORK/err")"
grep -q '\[I\] The backup completed successfully.' "$log" || fail "the log file missed lines"

last=$(lab_status_docs "$job1" | tail -n 1)
[ "$(lab_json '(d["status"], d["proxyStatus"], d["percentage"])' <<<"$last")" = "('complete', 'COMPLETED', 100)" ] ||
  fail "last status: $last"
lab_compare "$LAB_WORK/ds/ds1/web/web-$snap.vmdk" "$export_dir/web/web.vmdk" || fail "disk differs from its snapshot"
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"
if ls -A "$export_dir" | grep -q '^\.vm-5\.'; then fail "marker left behind"; fi

# The planted link: not followed, reported, and the job went on without the copy.
grep -qxF "ferrow: $kept is a symbolic link; it is not opened" "$LAB_WORK/err" || fail "link not reported"
grep -qF "[E] Problem in creating file ($kept)" "$log" || fail "link not logged"
[ -L "$kept" ] || fail "the link was replaced"
[ "$(cat "$LAB_WORK/precious")" = "keep me" ] || fail "the link's target was written"
[ "$(stat -c %a "$LAB_WORK/precious")" = 600 ] || fail "the link's target was chmod'ed"
echo "closed standard output: ok"
