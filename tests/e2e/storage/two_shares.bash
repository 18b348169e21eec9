# Sourced by the scenarios of two shares whose mount folders have one name
# (source it with "$@"): nfs1.lab:/backup/sub and nfs1.lab:/backup_sub ("/"
# becomes "_"), on the lab of tests/e2e/backup/overlap.bash.
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

exports=$(dirname "$export_dir")
mkdir -p "$exports/backup/sub" "$exports/backup_sub"
# on_share SHARE: the jobs made from here on copy to nfs1.lab:SHARE.
on_share() {
  LAB_SHARE=$1
  export_dir=$(lab_export_dir)
}
# Every file of both shares: names, inodes and contents.
both_shares() {
  local s
  for s in backup/sub backup_sub; do
    (cd "$exports/$s" && find . -type f ! -name '.*.lock' -printf "$s %p %i\n" | sort &&
      find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 -r md5sum)
  done
}
