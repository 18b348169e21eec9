#!/usr/bin/env bash
# The lab tools as scripts and the demo use them: labctl's commands and their JSON,
# its refusals, and the vSphere simulator over HTTPS with the session cookie.
set -euo pipefail

: "${FERROW_SOURCE_DIR:?}"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
LABCTL="$FERROW_SOURCE_DIR/lab/labctl.py"
SIM="$FERROW_SOURCE_DIR/lab/vsphere_sim.py"

work=$(mktemp -d)
sim_pid=
cleanup() {
  local rc=$?
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
json() { $PY -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
lab() { $PY "$LABCTL" "$1" --lab "$work/lab" "${@:2}"; }

lab init --datastore-root "$work/ds" --user "vsphere.local\\ops" --password 'p&<w>d' >/dev/null
created=$(lab create-vm --vm vm-3 --name app --disk 2M --disk 512K)
[ "$(json 'd["disks"][1]["path"]' <<<"$created")" = "[ds1] app/app_1.vmdk" ] || fail "second disk path"
[ "$(json 'd["disks"][1]["deviceKey"]' <<<"$created")" = 2001 ] || fail "device keys"
grep -q '^RW 4096 VMFS "app-flat.vmdk"$' "$work/ds/ds1/app/app.vmdk" || fail "extent line"
[ "$(stat -c %b "$work/ds/ds1/app/app-flat.vmdk")" = 0 ] || fail "flat file is not sparse"

# Refusals exit 1 with a message and change nothing.
! lab write --vm vm-3 --disk 2000 --area 2M:1 2>"$work/err" || fail "write past the end accepted"
grep -q "outside the disk" "$work/err" || fail "no reason for the refused write"
! lab create-vm --vm vm-3 --disk 1M 2>/dev/null || fail "duplicate vm accepted"
! lab create-vm --vm vm-4 --disk 1000 2>/dev/null || fail "size not a sector multiple accepted"

# grow: a larger disk whose new part reads as zeros; never a smaller one.
lab create-vm --vm vm-5 --name grown --disk 64K >/dev/null
lab write --vm vm-5 --disk 2000 --area 0:4K >/dev/null
cp "$work/ds/ds1/grown/grown-flat.vmdk" "$work/before"
[ "$(lab grow --vm vm-5 --disk 2000 --size 1M | json 'd["capacity"]')" = 1048576 ] || fail "grow summary"
grep -q '^RW 2048 VMFS "grown-flat.vmdk"$' "$work/ds/ds1/grown/grown.vmdk" || fail "grown extent line"
[ "$(stat -c %s "$work/ds/ds1/grown/grown-flat.vmdk")" = 1048576 ] || fail "grown flat file size"
cmp -s -n 65536 "$work/before" "$work/ds/ds1/grown/grown-flat.vmdk" || fail "grow changed the data"
cmp -s -i 65536:0 "$work/ds/ds1/grown/grown-flat.vmdk" <(head -c $((1048576 - 65536)) /dev/zero) ||
  fail "the grown part is not zeros"
[ "$(lab info | json 'd["vms"]["vm-5"]["disks"][0]["capacity"]')" = 1048576 ] || fail "grown capacity"
! lab grow --vm vm-5 --disk 2000 --size 512K 2>/dev/null || fail "shrinking accepted"

lab write --vm vm-3 --disk 2000 --random 5 --seed 7 >/dev/null
snap=$(lab snapshot --vm vm-3)
sid=$(json 'd["snapshotId"]' <<<"$snap")
change=$(json 'd["disks"][0]["changeId"]' <<<"$snap")
[[ "$change" =~ ^([0-9a-f]{2}\ ){7}[0-9a-f]{2}-([0-9a-f]{2}\ ){7}[0-9a-f]{2}/1$ ]] || fail "change id $change"
snapdesc=$(json 'd["disks"][0]["snapshotLocalPath"]' <<<"$snap")
$PY "$LABCTL" compare "$work/ds/ds1/app/app.vmdk" "$snapdesc" >/dev/null || fail "snapshot differs from its disk"
lab write --vm vm-3 --disk 2000 --area 1M:4K >/dev/null
! $PY "$LABCTL" compare "$work/ds/ds1/app/app.vmdk" "$snapdesc" >/dev/null || fail "changed disk compares equal"

# The simulator over HTTPS: a session cookie from the first answer, Login, a query.
bash "$FERROW_SOURCE_DIR/lab/make-certs.sh" "$work/certs"
$PY "$SIM" --lab "$work/lab" --port-file "$work/port" --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "simulator did not start: $(cat "$work/sim.out")"
url="https://localhost:$(cat "$work/port")/sdk"
soap() {
  curl -s --cacert "$work/certs/ca.pem" -b "$work/jar" -c "$work/jar" -H 'Content-Type: text/xml' \
    --data-binary "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>$1</Body></Envelope>" "$url"
}
query="<QueryChangedDiskAreas xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-3</_this>\
<snapshot type=\"VirtualMachineSnapshot\">$sid</snapshot><deviceKey>2001</deviceKey>\
<startOffset>0</startOffset><changeId>*</changeId></QueryChangedDiskAreas>"
soap '<RetrieveServiceContent xmlns="urn:vim25"><_this type="ServiceInstance">ServiceInstance</_this></RetrieveServiceContent>' \
  | grep -q '<sessionManager type="SessionManager">SessionManager</sessionManager>' || fail "service content"
soap "$query" | grep -q 'xsi:type="NotAuthenticated"' || fail "query before log-in"
soap '<Login xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this><userName>vsphere.local\ops</userName><password>bad</password></Login>' \
  | grep -q 'xsi:type="InvalidLogin"' || fail "wrong password accepted"
soap '<Login xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this><userName>vsphere.local\ops</userName><password>p&amp;&lt;w&gt;d</password></Login>' \
  | grep -q '<LoginResponse' || fail "log-in"
out=$(soap "$query")
grep -q '<length>524288</length>' <<<"$out" || fail "page length: $out"
! grep -q '<changedArea>' <<<"$out" || fail "an unwritten disk has areas in use: $out"
! grep -q 'p&' "$work/lab/sim-requests.jsonl" || fail "the request log holds the password"

lab remove-snapshot --vm vm-3 --id "$sid" >/dev/null
[ ! -e "$snapdesc" ] || fail "snapshot files left behind"
soap "$query" | grep -q 'xsi:type="ManagedObjectNotFound"' || fail "removed snapshot still answers"
echo "lab tools: ok"
