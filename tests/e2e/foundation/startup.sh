#!/usr/bin/env bash
# Start-up of the real program as a job runner sees it: a job file, the host's
# configuration beside the disk library's, a log root, and the profiling switch.
set -euo pipefail
: "${FERROW_BIN:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/etc" "$work/log/etc"
printf 'transportModes=nbd\ncompressMethod=16\ndebug=1\n' > "$work/etc/ferrow.conf"
touch "$work/log/etc/enable_profiling"
cat > "$work/job.json" <<'JSON'
{"jobSessionId": 7001, "type": "backup", "userSessionId": "c2Vzc2lvbg==",
 "source": {"vmName": "db01", "vmMoId": "vm-12", "password": "c2VjcmV0"},
 "destination": {"password": "b3RoZXI="},
 "disks": [{"sourcePath": "[ds1] db01/db01.vmdk", "totalBytes": 1073741824}]}
JSON

# No disk library and no status service here: the job itself fails, with one line.
export TAMSEL_FERROW_LOG_FOLDER="$work/log/ferrow" VDDK_CONFIG_FILE="$work/etc/vddk.conf"
export VDDK_HOME="$work/no-library" TAMSEL_RABBITMQ_SERVER=
set +e
out=$("$FERROW_BIN" --autodelete -v "$work/job.json")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "exit status $rc, want 1"
[[ "$out" == *" ("*")" ]] || fail "stdout is not an error's text: $out"
[ ! -e "$work/job.json" ] || fail "job file not removed"

folder="$work/log/ferrow/7001"
for f in db01-vm-12.log db01-vm-12.json db01-vm-12.prof; do
  [ -f "$folder/$f" ] || fail "missing $folder/$f"
done
log=$(cat "$folder/db01-vm-12.log")
grep -q '\[I\] Parsed configuration file to {TransportModes:nbd CompressMethod:0 ' <<<"$log" || fail "config line: $log"
grep -q '\[I\] cmdline: \[.* --autodelete -v .*job.json\], pid: [0-9]*$' <<<"$log" || fail "cmdline line: $log"
copy=$(cat "$folder/db01-vm-12.json")
[ "$(grep -c '"password": "..."' <<<"$copy")" -eq 2 ] || fail "passwords not masked: $copy"
if grep -q 'c2VjcmV0\|b3RoZXI=' "$folder"/*; then fail "a password reached the log folder"; fi
[ "$(tail -c 1 "$folder/db01-vm-12.json")" = "}" ] || fail "copy ends with a line feed"

# A second process of the same job shares the folder; an unknown switch ends with 2.
set +e
"$FERROW_BIN" -q "$work/job.json" 2>"$work/err"
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "unknown switch: status $rc"
grep -q 'flag provided but not defined: -q' "$work/err" || fail "parser message: $(cat "$work/err")"
echo "ok"
