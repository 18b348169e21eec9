#!/usr/bin/env bash
# The harness and the mount stand-in themselves: what the command sees inside,
# the stand-in's failures, the exit status, and nothing left behind outside.
set -euo pipefail
H="$FERROW_SOURCE_DIR/tests/harness/netns-run.sh"
fail() { echo "harness.sh: $*" >&2; exit 1; }

had_helv=0; [ -e /helvorkelpra ] && had_helv=1
had_morra=0; [ -e /morra ] && had_morra=1

inner=$(cat <<'SCRIPT'
set -u
echo "root=$FERROW_HARNESS_HOST_ROOT"
check() { if ! eval "$1"; then echo "FAILED: $1"; exit 1; fi; }
check '[ "$FERROW_HARNESS" = 1 ] && [ "$FERROW_HARNESS_EXTERNAL_IP" = 10.77.0.1 ]'
check 'ip -4 -o addr show fh0 | grep -q "inet 10.77.0.1/24"'
check 'getent hosts nfs1.lab | grep -q 10.77.0.11 && getent hosts extra.lab | grep -q 10.77.0.99'
check '[ -d /helvorkelpra ] && [ -d /morra ] && [ -z "$(ls -A /helvorkelpra)" ] && [ -z "$(ls -A /morra)" ]'
check '[ -d /ferrow-lab/exports/nfs1.lab/exports/fs1 ]'
check '[ "$PWD" = "$EXPECT_PWD" ]'
mkdir -p /helvorkelpra/t
# Unknown host, missing export, fail counter, then a mount that works.
out=$(/bin/mount -o vers=3 nohost.invalid:/exports/fs1 /helvorkelpra/t 2>&1); rc=$?
check '[ $rc = 32 ] && grep -q "Failed to resolve server nohost.invalid" <<<"$out"'
out=$(/bin/mount -o vers=3 nfs1.lab:/missing /helvorkelpra/t 2>&1); rc=$?
check '[ $rc = 32 ] && grep -q "access denied by server while mounting nfs1.lab:/missing" <<<"$out"'
out=$(/bin/mount -o vers=3 nfs1.lab:/../../etc /helvorkelpra/t 2>&1); rc=$?
check '[ $rc = 32 ] && grep -q "access denied" <<<"$out"'
echo 1 > /tmp/$$.fail
out=$(FERROW_MOUNT_FAIL_FILE=/tmp/$$.fail /bin/mount -o vers=3 nfs1.lab:/exports/fs1 /helvorkelpra/t 2>&1); rc=$?
check '[ $rc = 32 ] && grep -q "Connection timed out" <<<"$out" && [ "$(cat /tmp/$$.fail)" = 0 ]'
FERROW_MOUNT_FAIL_FILE=/tmp/$$.fail /bin/mount -o vers=3 nfs1.lab:/exports/fs1 /helvorkelpra/t; rc=$?
rm -f /tmp/$$.fail
check '[ $rc = 0 ] && mountpoint -q /helvorkelpra/t'
touch /helvorkelpra/t/through
check '[ -e /ferrow-lab/exports/nfs1.lab/exports/fs1/through ]'
out=$(/bin/mount -o vers=3 nfs1.lab:/exports/fs1 /helvorkelpra/t 2>&1); rc=$?
check '[ $rc = 32 ] && grep -q "busy or already mounted" <<<"$out"'
exit 7
SCRIPT
)
rc=0
out=$(EXPECT_PWD=$PWD bash "$H" --host extra.lab=10.77.0.99 --export nfs1.lab:/exports/fs1 -- bash -c "$inner") || rc=$?
echo "$out"
[ "$rc" = 7 ] || fail "expected the command's exit status 7, got $rc"
root=$(sed -n 's/^root=//p' <<<"$out")
[ -n "$root" ] || fail "the command did not see FERROW_HARNESS_HOST_ROOT"

# Nothing left behind on this machine.
if [ -e "$root" ]; then fail "$root was left behind"; fi
if [ -e /helvorkelpra ] && [ "$had_helv" = 0 ]; then fail "/helvorkelpra was left behind"; fi
if [ -e /morra ] && [ "$had_morra" = 0 ]; then fail "/morra was left behind"; fi
if grep -qE "$root|helvorkelpra|ferrow-harness" /proc/self/mountinfo; then fail "a mount leaked to this machine"; fi
if ip link show fh0 >/dev/null 2>&1; then fail "the harness interface leaked to this machine"; fi
echo "harness.sh: ok"
