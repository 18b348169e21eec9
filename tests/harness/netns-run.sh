#!/usr/bin/env bash
# Runs a command in private mount and network namespaces that look like a backup
# proxy host of the lab, so storage and end-to-end tests can mount, mark and
# unmount without touching this machine. Needs root, unshare, ip and chroot.
#
# Usage: tests/harness/netns-run.sh [options] [--] COMMAND [ARGS...]
#
#   --no-external         no external IPv4 address (only the loopback interface)
#   --host NAME=IP        add a line to the private /etc/hosts (repeatable)
#   --export HOST:/SHARE  create the lab export folder for HOST and SHARE
#                         (<exports root>/HOST/SHARE; repeatable)
#
# Inside the namespaces:
#   - lo is up; unless --no-external, a veth pair fh0/fh1 is up and fh0 has
#     10.77.0.1/24 (the host's external address).
#   - /etc/hosts names: localhost (127.0.0.1, ::1), proxy.lab (10.77.0.1, this
#     host), nfs1.lab (10.77.0.11), nfs2.lab (10.77.0.12), plus --host lines.
#   - The command runs chrooted into a private root: a tmpfs whose entries are
#     recursive binds of the real root's, except /helvorkelpra, /morra and
#     /ferrow-lab, which are new empty folders (/ferrow-lab/exports is the
#     exports root). The working folder is kept.
#   - /etc holds the real /etc's entries, except /etc/mtab: a file of the lab's
#     own, empty at first, to which lab/mount-standin adds one line
#     "HOST:/SHARE FOLDER nfs OPTIONS 0 0" per mount, FOLDER with its links
#     resolved as the kernel names it (nothing removes the line: the
#     last line for a folder tells what it holds while it is mounted).
#   - lab/mount-standin is bound over the first mount program that the
#     program's tool search finds (/bin, /usr/bin, /sbin, /usr/local/bin).
#   - Environment: FERROW_HARNESS=1, FERROW_HARNESS_EXTERNAL_IP (10.77.0.1, or
#     empty with --no-external), FERROW_LAB_EXPORTS=/ferrow-lab/exports,
#     FERROW_HARNESS_MOUNT (the path the stand-in was bound over),
#     FERROW_HARNESS_HOST_ROOT (the private root's folder as this machine sees it).
#
# Everything (mounts, interfaces, the private root) goes away with the
# namespaces; the only host-side trace, an empty folder under /tmp, is removed.
# The exit status is the command's.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXTERNAL_IP=10.77.0.1

die() { echo "netns-run: $*" >&2; exit 125; }

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  for t in unshare ip chroot; do command -v "$t" >/dev/null || die "missing program: $t"; done
  root=$(mktemp -d /tmp/ferrow-netns.XXXXXX)
  rc=0
  unshare -m -n --fork -- bash "${BASH_SOURCE[0]}" --inside "$root" "$PWD" "$@" || rc=$?
  # Inside, a tmpfs covered this folder; out here it is empty.
  rmdir "$root" 2>/dev/null || echo "netns-run: could not remove $root" >&2
  exit "$rc"
fi

shift
root=$1
workdir=$2
shift 2

external=1
hosts=()
exports=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-external) external=0; shift ;;
    --host) [ $# -ge 2 ] || die "--host needs NAME=IP"; hosts+=("$2"); shift 2 ;;
    --export) [ $# -ge 2 ] || die "--export needs HOST:/SHARE"; exports+=("$2"); shift 2 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "no command given"

# Nothing done here may reach the machine's own mount table.
mount --make-rprivate /

ip link set lo up
if [ "$external" -eq 1 ]; then
  ip link add fh0 type veth peer name fh1
  ip addr add "$EXTERNAL_IP/24" dev fh0
  ip link set fh0 up
  ip link set fh1 up
fi

mount -t tmpfs -o mode=0755 ferrow-harness "$root"
# bind_entries FOLDER SKIP: gives $root/FOLDER every entry of /FOLDER (a link as a
# link, the rest bound) but those named in SKIP ("|a|b|").
bind_entries() {
  local entry name
  for entry in "$1"/* "$1"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    case "$2" in *"|$name|"*) continue ;; esac
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "$root$entry"
    elif [ -d "$entry" ]; then
      mkdir "$root$entry"
      mount --rbind "$entry" "$root$entry"
    else
      touch "$root$entry"
      mount --bind "$entry" "$root$entry"
    fi
  done
}
bind_entries "" "|helvorkelpra|morra|ferrow-lab|etc|"
# /etc entry by entry, so that its mtab can be a file of the lab's own.
mkdir "$root/etc"
bind_entries /etc "|mtab|"
mkdir -p "$root/helvorkelpra" "$root/morra" "$root/ferrow-lab/exports"

{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  echo "127.0.1.1 $(cat /proc/sys/kernel/hostname)"
  echo "$EXTERNAL_IP proxy.lab"
  echo "10.77.0.11 nfs1.lab"
  echo "10.77.0.12 nfs2.lab"
  for h in "${hosts[@]+"${hosts[@]}"}"; do echo "${h#*=} ${h%%=*}"; done
} > "$root/ferrow-lab/hosts"
[ -e "$root/etc/hosts" ] || die "/etc/hosts is missing"
mount --bind "$root/ferrow-lab/hosts" "$root/etc/hosts"
# The mount table as the program reads it: the lab's mount stand-in adds each of
# its mounts, with the export it mounted, as a real table shows an NFS mount.
: >"$root/etc/mtab"

for e in "${exports[@]+"${exports[@]}"}"; do
  mkdir -p "$root/ferrow-lab/exports/${e%%:*}/${e#*:}"
done

# The stand-in goes over the mount program that the tool search finds first.
standin_target=""
for d in /bin /usr/bin /sbin /usr/local/bin; do
  if [ -f "$root$d/mount" ] && [ -x "$root$d/mount" ]; then
    standin_target=$(chroot "$root" readlink -f "$d/mount")
    break
  fi
done
[ -n "$standin_target" ] || die "no mount program found to replace"
mount --bind "$SRC_DIR/lab/mount-standin" "$root$standin_target"

export FERROW_HARNESS=1
export FERROW_LAB_EXPORTS=/ferrow-lab/exports
export FERROW_HARNESS_MOUNT="$standin_target"
export FERROW_HARNESS_HOST_ROOT="$root"
if [ "$external" -eq 1 ]; then
  export FERROW_HARNESS_EXTERNAL_IP=$EXTERNAL_IP
else
  export FERROW_HARNESS_EXTERNAL_IP=
fi

exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' netns-run "$workdir" "$@"
