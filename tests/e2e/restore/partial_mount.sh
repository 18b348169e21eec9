#!/usr/bin/env bash
# A restore whose second export cannot be mounted after the first one was fails
# at its mount step; what it mounted is released only where its end steps would
# unmount: with autoUnmount 1 nothing stays mounted, with autoUnmount 0 the
# mounted export stays.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

for auto in 1 0; do
  sed -i "s/^autoUnmount=.*/autoUnmount=$auto/" "$LAB_WORK/etc/ferrow.conf"
  restore_spec "$LAB_WORK/r$auto.json"
  # Exports are visited in key order: the disks' uuids (mounted) before "zzz".
  $LAB_PY -c 'import json, sys
d = json.load(open(sys.argv[1]))
d["nfsInfo"]["zzz"] = {"host": "nohost.invalid", "sharePath": "/backup"}
open(sys.argv[1], "w").write(json.dumps(d, indent=2))' "$LAB_WORK/r$auto.json"
  folder="/helvorkelpra/helvorkelpra__backup_nfs1.lab_$job"
  run_job "$LAB_WORK/r$auto.json"
  [ "$rc" -eq 1 ] || fail "autoUnmount $auto: exit $rc: $out"
  [[ "$out" == "Invalid host. lookup nohost.invalid: "*"(Mounting failed)" ]] || fail "autoUnmount $auto: $out"
  grep -q "Command mount succeeded for $folder\$" "$log" || fail "autoUnmount $auto: the first export was not mounted"
  if [ "$auto" = 1 ]; then
    grep -q "Unmounting $folder\.\.\.\$" "$log" || fail "autoUnmount 1: no unmount line"
    [ -z "$(ls -A /helvorkelpra)" ] || fail "autoUnmount 1: mount left behind: $(ls -A /helvorkelpra)"
  else
    if grep -q 'Unmounting' "$log"; then fail "autoUnmount 0: unmounted"; fi
    mountpoint -q "$folder" || fail "autoUnmount 0: the mounted export was released"
    umount -l "$folder"
    rmdir "$folder"
  fi
done
echo "restore partial mount failure: ok"
