# Shared by scripts/demo.sh and the backup scenario tests (source it with bash).
# Sets up a lab proxy host for the real program inside the namespace harness
# (tests/harness/netns-run.sh): a lab with a virtual machine, the vSphere
# simulator and the status service on loopback, the credential key, the disk
# library's and the program's configuration, and job specifications.
#
# Needs FERROW_SOURCE_DIR, FERROW_BINARY_DIR and LAB_WORK (an empty folder) set.
# Inside the harness the NFS export nfs1.lab:/backup is the folder
# $FERROW_LAB_EXPORTS/nfs1.lab/backup, mounted by the mount stand-in.

LAB_PY=python3
[ -x /usr/bin/python3 ] && LAB_PY=/usr/bin/python3
LAB_SHARE_HOST=nfs1.lab
LAB_SHARE=/backup
LAB_JOB_ID=0
LAB_SIM_PID=
LAB_STATUS_PID=

labctl() { $LAB_PY "$FERROW_SOURCE_DIR/lab/labctl.py" "$1" --lab "$LAB_WORK/lab" "${@:2}"; }
lab_compare() { $LAB_PY "$FERROW_SOURCE_DIR/lab/labctl.py" compare "$1" "$2"; }
# Prints the value of a Python expression over the JSON document d read from stdin.
lab_json() { $LAB_PY -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
# The export folder that receives the backup files.
lab_export_dir() { echo "${FERROW_LAB_EXPORTS:-/ferrow-lab/exports}/$LAB_SHARE_HOST$LAB_SHARE"; }

# Key file, configuration files and the program's environment.
lab_setup_env() {
  mkdir -p "$LAB_WORK/etc" "$LAB_WORK/log"
  # A 27-character credential key, readable by its owner only.
  (umask 077 && head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 27 >"$LAB_WORK/etc/ferrow.key")
  echo >>"$LAB_WORK/etc/ferrow.key"
  chmod 600 "$LAB_WORK/etc/ferrow.key"
  printf 'standin.datastoreRoot = %s\n' "$LAB_WORK/ds" >"$LAB_WORK/etc/vddk.conf"
  printf 'autoUnmount=1\ndiskOpenRetryTimes=1\ndiskOpenRetryInterval=1\n' >"$LAB_WORK/etc/ferrow.conf"
  export TAMSEL_FERROW_KEY_FILE="$LAB_WORK/etc/ferrow.key"
  export VDDK_HOME="$FERROW_BINARY_DIR/vddk"
  export VDDK_CONFIG_FILE="$LAB_WORK/etc/vddk.conf"
  export TAMSEL_FERROW_LOG_FOLDER="$LAB_WORK/log"
  export TAMSEL_RABBITMQ_SERVER=localhost
  export API_TOKEN=lab-token
}

# Starts the vSphere simulator (HTTP on a free loopback port) and the status
# service (HTTP on 127.0.0.1:8080), recording requests in $LAB_WORK/status.jsonl.
lab_start_services() {
  $LAB_PY "$FERROW_SOURCE_DIR/lab/vsphere_sim.py" --lab "$LAB_WORK/lab" --port-file "$LAB_WORK/sim.port" \
    >"$LAB_WORK/sim.out" 2>&1 &
  LAB_SIM_PID=$!
  $LAB_PY "$FERROW_SOURCE_DIR/lab/status_service.py" --no-https --http-port 8080 \
    --record "$LAB_WORK/status.jsonl" --control "$LAB_WORK/status-control.json" \
    --ports-file "$LAB_WORK/status.ports" >"$LAB_WORK/status.out" 2>&1 &
  LAB_STATUS_PID=$!
  local _
  for _ in $(seq 100); do
    [ -s "$LAB_WORK/sim.port" ] && [ -s "$LAB_WORK/status.ports" ] && return 0
    sleep 0.1
  done
  echo "lab services did not start: $(cat "$LAB_WORK/sim.out" "$LAB_WORK/status.out")" >&2
  return 1
}

lab_stop_services() {
  local pid
  for pid in $LAB_SIM_PID $LAB_STATUS_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LAB_SIM_PID=
  LAB_STATUS_PID=
}

# lab_job_spec OUT VM SNAPSHOT [demo-jobspec.py options]: a new job (new session id).
lab_job_spec() {
  local out=$1 vm=$2 snap=$3
  shift 3
  LAB_JOB_ID=$((LAB_JOB_ID + 1))
  $LAB_PY "$FERROW_SOURCE_DIR/lab/demo-jobspec.py" --lab "$LAB_WORK/lab" --vm "$vm" --snapshot "$snap" \
    --job-id "$LAB_JOB_ID" --key-file "$LAB_WORK/etc/ferrow.key" --sim-port "$(cat "$LAB_WORK/sim.port")" \
    --share "$LAB_SHARE_HOST:$LAB_SHARE" "$@" "$out"
}

# The log file of the last job made by lab_job_spec for VM named NAME.
lab_job_log() { echo "$LAB_WORK/log/$LAB_JOB_ID/$2-$1.log"; }

# The status documents that the service recorded for session id N, one compact
# JSON line each, in the order they arrived (log records left out).
lab_status_docs() {
  $LAB_PY - "$LAB_WORK/status.jsonl" "$1" <<'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if "/lab-session-%s/" % sys.argv[2] not in r["path"]:
        continue
    body = json.loads(r["body"])
    if "status" in body:
        print(json.dumps(body))
EOF
}
