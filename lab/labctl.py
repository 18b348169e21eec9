#!/usr/bin/env python3
"""Lab control tool: keeps the lab's virtual machines, their disks, snapshots and
change journal, which the vSphere simulator (vsphere_sim.py) serves.

A lab folder holds inventory.json. Disks are a text descriptor plus a sparse flat
file below the stand-in disk library's datastore root, where the datastore path
"[ds] dir/f.vmdk" is <datastoreRoot>/ds/dir/f.vmdk.

Commands (sizes and offsets in bytes, with an optional K, M or G suffix):
  init      --lab DIR --datastore-root DIR [--user U] [--password P] [--page-bytes N]
  create-vm --lab DIR --vm MOID [--name NAME] [--ds DS] --disk SIZE [--disk SIZE ...]
            [--disk-path "[DS] DIR/FILE.vmdk" ...]  (the i-th gives the i-th disk's path;
            by default disks lie on DS as NAME/NAME.vmdk, NAME/NAME_1.vmdk, ...)
  write     --lab DIR --vm MOID --disk KEY (--area START:LEN ... | --random N [--seed S])
  grow      --lab DIR --vm MOID --disk KEY --size SIZE   (a larger disk; nothing written)
  snapshot  --lab DIR --vm MOID [--id SNAPSHOT]
  remove-snapshot --lab DIR --vm MOID --id SNAPSHOT
  info      --lab DIR
  compare   DISK_A DISK_B        (descriptor paths; exit 0 when the data is equal)
Commands that change something print a JSON summary on standard output.
"""
import argparse
import fcntl
import json
import os
import random
import re
import secrets
import sys
import tempfile
import uuid as uuidlib

SECTOR = 512
CBT_UNIT = 64 * 1024  # changed areas are tracked in 64 KiB units
INVENTORY = "inventory.json"
FIRST_DEVICE_KEY = 2000
DEFAULT_USER = "administrator@vsphere.local"
DEFAULT_PASSWORD = "lab-Secret#1"
DEFAULT_FULL_NAME = "Lab vCenter Server 7.0.3 build-20150588"
DEFAULT_PAGE_BYTES = 64 * 1024 * 1024


class LabError(Exception):
    pass


def parse_size(text):
    m = re.fullmatch(r"\s*(\d+)\s*([KMGkmg]?)\s*", text)
    if not m:
        raise LabError("not a size: %r" % text)
    mult = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}[m.group(2).lower()]
    return int(m.group(1)) * mult


def write_atomic(path, data):
    """Writes a file through a temporary name in the same folder and a rename."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "w" if isinstance(data, str) else "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- inventory


class Lab:
    """The lab folder: inventory.json, read and written under a file lock."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.path = os.path.join(self.folder, INVENTORY)

    def load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            raise LabError("no lab at %s (run init first)" % self.folder)

    def save(self, inv):
        write_atomic(self.path, json.dumps(inv, indent=2, sort_keys=True))

    def lock(self):
        return _FileLock(os.path.join(self.folder, ".lock"))


class _FileLock:
    def __init__(self, path):
        self.path = path
        self.fd = None

    def __enter__(self):
        self.fd = os.open(self.path, os.O_CREAT | os.O_RDWR, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def parse_datastore_path(path):
    m = re.fullmatch(r"\s*\[([^\]]+)\]\s*(.*?)\s*", path)
    if not m or not m.group(2):
        raise LabError("not a datastore path: %r" % path)
    return m.group(1), m.group(2)


def local_path(inv, ds_path):
    ds, rel = parse_datastore_path(ds_path)
    return os.path.join(inv["datastoreRoot"], ds, rel)


def find_vm(inv, moid):
    vm = inv["vms"].get(moid)
    if vm is None:
        raise LabError("no virtual machine %r" % moid)
    return vm


def find_disk(vm, key):
    for d in vm["disks"]:
        if d["deviceKey"] == key:
            return d
    raise LabError("no disk with device key %r" % key)


def new_change_id_base():
    raw = secrets.token_bytes(16)
    hexes = ["%02x" % b for b in raw]
    return " ".join(hexes[:8]) + "-" + " ".join(hexes[8:])


def change_id(disk, seq):
    return "%s/%d" % (disk["changeIdBase"], seq)


def parse_change_id(disk, text):
    """The sequence number of a change id of this disk, or None."""
    base, sep, seq = text.rpartition("/")
    if not sep or base != disk["changeIdBase"] or not seq.isdigit():
        return None
    return int(seq)


# ---------------------------------------------------------------- areas


def widen(areas, capacity, unit=CBT_UNIT):
    """Sorted, merged areas widened outwards to whole units and cut at capacity."""
    spans = []
    for start, length in areas:
        if length <= 0:
            continue
        s = start // unit * unit
        e = min(-(-(start + length) // unit) * unit, capacity)
        if s < e:
            spans.append((s, e))
    spans.sort()
    merged = []
    for s, e in spans:
        if merged and s <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([s, e])
    return [(s, e - s) for s, e in merged]


def data_extents(path):
    """The data (non-hole) extents of a file as (start, length)."""
    out = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, end - start))
            pos = end
    finally:
        os.close(fd)
    return out


def copy_sparse(src, dst):
    """Copies a file keeping its holes, so that the copy has the same areas in use."""
    sfd = os.open(src, os.O_RDONLY)
    try:
        size = os.fstat(sfd).st_size
        dfd = os.open(dst, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        try:
            os.ftruncate(dfd, size)
            for start, length in data_extents(src):
                pos = start
                while pos < start + length:
                    chunk = os.pread(sfd, min(1 << 20, start + length - pos), pos)
                    if not chunk:
                        break
                    os.pwrite(dfd, chunk, pos)
                    pos += len(chunk)
            os.fsync(dfd)
        finally:
            os.close(dfd)
    finally:
        os.close(sfd)


# ---------------------------------------------------------------- descriptors


def geometry(sectors):
    heads, per_track = 255, 63
    cylinders = max(1, min(65535, sectors // (heads * per_track)))
    return cylinders, heads, per_track


def ddb_uuid(disk_uuid):
    raw = uuidlib.UUID(disk_uuid).bytes
    hexes = ["%02x" % b for b in raw]
    return " ".join(hexes[:8]) + "-" + " ".join(hexes[8:])


def descriptor_text(flat_name, sectors, ddb):
    lines = [
        "# Disk DescriptorFile",
        "version=1",
        'encoding="UTF-8"',
        "CID=%08x" % random.getrandbits(32),
        "parentCID=ffffffff",
        'createType="vmfs"',
        "",
        "# Extent description",
        'RW %d VMFS "%s"' % (sectors, flat_name),
        "",
        "# The Disk Data Base",
        "#DDB",
        "",
    ]
    for key in sorted(ddb):
        lines.append('ddb.%s = "%s"' % (key, ddb[key]))
    return "\n".join(lines) + "\n"


def read_descriptor(path):
    """(flat file path, sectors, ddb table) of a descriptor."""
    extent = None
    ddb = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            m = re.fullmatch(r'(?:RW|RDONLY)\s+(\d+)\s+(?:VMFS|FLAT)\s+"([^"]+)"(?:\s+(\d+))?', line)
            if m and extent is None:
                extent = (int(m.group(1)), m.group(2), int(m.group(3) or 0))
                continue
            m = re.fullmatch(r'ddb\.([^=\s]+)\s*=\s*"(.*)"', line)
            if m:
                ddb[m.group(1)] = m.group(2)
    if extent is None:
        raise LabError("no extent line in %s" % path)
    sectors, flat, offset = extent
    if offset:
        raise LabError("extent offsets are not supported: %s" % path)
    return os.path.join(os.path.dirname(path), flat), sectors, ddb


def make_disk_files(desc_path, sectors, ddb):
    os.makedirs(os.path.dirname(desc_path), exist_ok=True)
    base = os.path.basename(desc_path)[: -len(".vmdk")]
    flat_name = base + "-flat.vmdk"
    flat_path = os.path.join(os.path.dirname(desc_path), flat_name)
    with open(flat_path, "wb") as f:
        f.truncate(sectors * SECTOR)
    write_atomic(desc_path, descriptor_text(flat_name, sectors, ddb))
    return flat_path


# ---------------------------------------------------------------- commands


def cmd_init(args):
    os.makedirs(args.lab, exist_ok=True)
    lab = Lab(args.lab)
    root = os.path.abspath(args.datastore_root)
    os.makedirs(root, exist_ok=True)
    with lab.lock():
        inv = {
            "datastoreRoot": root,
            "server": {
                "user": args.user,
                "password": args.password,
                "fullName": args.full_name,
                "pageBytes": args.page_bytes,
            },
            "vms": {},
            "nextSnapshot": 1,
        }
        lab.save(inv)
    return {"lab": lab.folder, "datastoreRoot": root}


def cmd_create_vm(args):
    lab = Lab(args.lab)
    with lab.lock():
        inv = lab.load()
        if args.vm in inv["vms"]:
            raise LabError("virtual machine %r exists" % args.vm)
        name = args.name or args.vm
        vm = {"name": name, "datastore": args.ds, "folder": name, "disks": [], "snapshots": {}}
        vmx = "[%s] %s/%s.vmx" % (args.ds, name, name)
        vmx_local = local_path(inv, vmx)
        os.makedirs(os.path.dirname(vmx_local), exist_ok=True)
        write_atomic(vmx_local, '.encoding = "UTF-8"\ndisplayName = "%s"\n' % name)
        vm["vmxPath"] = vmx
        paths = args.disk_path or []
        if len(paths) > len(args.disk):
            raise LabError("more --disk-path than --disk")
        for i, size_text in enumerate(args.disk):
            size = parse_size(size_text)
            if size <= 0 or size % SECTOR:
                raise LabError("disk size must be a positive multiple of %d: %s" % (SECTOR, size_text))
            sectors = size // SECTOR
            file_base = name if i == 0 else "%s_%d" % (name, i)
            ds_path = "[%s] %s/%s.vmdk" % (args.ds, name, file_base)
            if i < len(paths):
                ds, rel = parse_datastore_path(paths[i])
                if not rel.endswith(".vmdk"):
                    raise LabError("a disk path must end in .vmdk: %r" % paths[i])
                ds_path = "[%s] %s" % (ds, rel)
            if any(d["path"] == ds_path for d in vm["disks"]):
                raise LabError("two disks at %s" % ds_path)
            if i < len(paths) and os.path.exists(local_path(inv, ds_path)):
                # Another machine's disk stays as it is.
                raise LabError("disk %s exists" % ds_path)
            disk_uuid = str(uuidlib.uuid4())
            cyl, heads, spt = geometry(sectors)
            ddb = {
                "adapterType": "lsilogic",
                "geometry.cylinders": str(cyl),
                "geometry.heads": str(heads),
                "geometry.sectors": str(spt),
                "uuid": ddb_uuid(disk_uuid),
                "virtualHWVersion": "14",
            }
            make_disk_files(local_path(inv, ds_path), sectors, ddb)
            vm["disks"].append({
                "deviceKey": FIRST_DEVICE_KEY + i,
                "label": "Hard disk %d" % (i + 1),
                "uuid": disk_uuid,
                "path": ds_path,
                "capacity": size,
                "changeIdBase": new_change_id_base(),
                "epoch": 0,
                "writes": [],
            })
        inv["vms"][args.vm] = vm
        lab.save(inv)
    return {"vm": args.vm, "vmxPath": vmx, "disks": [_disk_summary(inv, d) for d in vm["disks"]]}


def _disk_summary(inv, d):
    return {"deviceKey": d["deviceKey"], "label": d["label"], "uuid": d["uuid"], "path": d["path"],
            "localPath": local_path(inv, d["path"]), "capacity": d["capacity"]}


def cmd_write(args):
    lab = Lab(args.lab)
    with lab.lock():
        inv = lab.load()
        vm = find_vm(inv, args.vm)
        disk = find_disk(vm, args.disk)
        cap = disk["capacity"]
        areas = []
        for a in args.area or []:
            start_text, _, len_text = a.partition(":")
            areas.append((parse_size(start_text), parse_size(len_text)))
        if args.random:
            rng = random.Random(args.seed)
            for _ in range(args.random):
                length = rng.randint(1, min(cap, 256 * 1024))
                areas.append((rng.randrange(0, cap - length + 1), length))
        if not areas:
            raise LabError("nothing to write: give --area or --random")
        flat, _, _ = read_descriptor(local_path(inv, disk["path"]))
        rng = random.Random(args.seed)
        fd = os.open(flat, os.O_WRONLY)
        try:
            for start, length in areas:
                if start < 0 or length <= 0 or start + length > cap:
                    raise LabError("area %d:%d is outside the disk (%d bytes)" % (start, length, cap))
                os.pwrite(fd, rng.randbytes(length), start)
                disk["writes"].append({"epoch": disk["epoch"], "start": start, "length": length})
            os.fsync(fd)
        finally:
            os.close(fd)
        lab.save(inv)
    return {"vm": args.vm, "deviceKey": args.disk, "areas": [[s, n] for s, n in areas]}


def cmd_grow(args):
    lab = Lab(args.lab)
    with lab.lock():
        inv = lab.load()
        vm = find_vm(inv, args.vm)
        disk = find_disk(vm, args.disk)
        size = parse_size(args.size)
        if size <= disk["capacity"] or size % SECTOR:
            raise LabError("new size must be a multiple of %d above %d bytes: %s"
                           % (SECTOR, disk["capacity"], args.size))
        desc = local_path(inv, disk["path"])
        flat, _, ddb = read_descriptor(desc)
        # The new part reads as zeros and is no change: the journal stays as it is.
        with open(flat, "r+b") as f:
            f.truncate(size)
            os.fsync(f.fileno())
        ddb["geometry.cylinders"] = str(geometry(size // SECTOR)[0])
        write_atomic(desc, descriptor_text(os.path.basename(flat), size // SECTOR, ddb))
        disk["capacity"] = size
        lab.save(inv)
    return {"vm": args.vm, "deviceKey": args.disk, "capacity": size}


def cmd_snapshot(args):
    lab = Lab(args.lab)
    with lab.lock():
        inv = lab.load()
        vm = find_vm(inv, args.vm)
        snap_id = args.id or "snapshot-%d" % inv["nextSnapshot"]
        inv["nextSnapshot"] += 1
        if snap_id in vm["snapshots"]:
            raise LabError("snapshot %r exists" % snap_id)
        snap = {"disks": {}}
        for disk in vm["disks"]:
            # The snapshot freezes every write made so far; later writes belong to the next epoch.
            disk["epoch"] += 1
            seq = disk["epoch"]
            ds, rel = parse_datastore_path(disk["path"])
            snap_ds_path = "[%s] %s-%s.vmdk" % (ds, rel[: -len(".vmdk")], snap_id)
            src_desc = local_path(inv, disk["path"])
            dst_desc = local_path(inv, snap_ds_path)
            flat, sectors, ddb = read_descriptor(src_desc)
            dst_flat = make_disk_files(dst_desc, sectors, ddb)
            copy_sparse(flat, dst_flat)
            snap["disks"][str(disk["deviceKey"])] = {
                "path": snap_ds_path,
                "seq": seq,
                "changeId": change_id(disk, seq),
            }
        vm["snapshots"][snap_id] = snap
        lab.save(inv)
    disks = []
    for disk in vm["disks"]:
        s = snap["disks"][str(disk["deviceKey"])]
        disks.append({"deviceKey": disk["deviceKey"], "uuid": disk["uuid"], "path": disk["path"],
                      "snapshotPath": s["path"], "snapshotLocalPath": local_path(inv, s["path"]),
                      "changeId": s["changeId"], "capacity": disk["capacity"]})
    return {"vm": args.vm, "snapshotId": snap_id, "disks": disks}


def cmd_remove_snapshot(args):
    lab = Lab(args.lab)
    with lab.lock():
        inv = lab.load()
        vm = find_vm(inv, args.vm)
        snap = vm["snapshots"].pop(args.id, None)
        if snap is None:
            raise LabError("no snapshot %r" % args.id)
        for s in snap["disks"].values():
            desc = local_path(inv, s["path"])
            flat, _, _ = read_descriptor(desc)
            for p in (flat, desc):
                try:
                    os.unlink(p)
                except FileNotFoundError:
                    pass
        lab.save(inv)
    return {"vm": args.vm, "removed": args.id}


def cmd_info(args):
    return Lab(args.lab).load()


def compare_disks(a, b):
    """None when the two disks hold the same data, else a text naming the first difference."""
    fa, sa, _ = read_descriptor(a)
    fb, sb, _ = read_descriptor(b)
    if sa != sb:
        return "capacity differs: %d and %d sectors" % (sa, sb)
    size = sa * SECTOR
    with open(fa, "rb") as xa, open(fb, "rb") as xb:
        pos = 0
        while pos < size:
            n = min(1 << 20, size - pos)
            ba = xa.read(n).ljust(n, b"\0")
            bb = xb.read(n).ljust(n, b"\0")
            if ba != bb:
                i = next(k for k in range(n) if ba[k] != bb[k])
                return "data differs at byte %d" % (pos + i)
            pos += n
    return None


# ---------------------------------------------------------------- queries for the simulator


def changed_areas(inv, vm, disk, snap, change):
    """Areas of a disk that changed between a change id and a snapshot, or every area in
    use in the snapshot for "*". Raises LabError for an unknown change id."""
    cap = disk["capacity"]
    entry = snap["disks"][str(disk["deviceKey"])]
    if change == "*":
        flat, _, _ = read_descriptor(local_path(inv, entry["path"]))
        return widen(data_extents(flat), cap)
    seq = parse_change_id(disk, change)
    if seq is None or seq > disk["epoch"]:
        raise LabError("unknown change id %r" % change)
    upto = entry["seq"]
    return widen([(w["start"], w["length"]) for w in disk["writes"] if seq <= w["epoch"] < upto], cap)


def main(argv=None):
    p = argparse.ArgumentParser(description="Lab control tool for the vSphere simulator")
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("init")
    s.add_argument("--lab", required=True)
    s.add_argument("--datastore-root", required=True)
    s.add_argument("--user", default=DEFAULT_USER)
    s.add_argument("--password", default=DEFAULT_PASSWORD)
    s.add_argument("--full-name", default=DEFAULT_FULL_NAME)
    s.add_argument("--page-bytes", type=parse_size, default=DEFAULT_PAGE_BYTES)

    s = sub.add_parser("create-vm")
    s.add_argument("--lab", required=True)
    s.add_argument("--vm", required=True)
    s.add_argument("--name")
    s.add_argument("--ds", default="ds1")
    s.add_argument("--disk", action="append", required=True)
    s.add_argument("--disk-path", action="append")

    s = sub.add_parser("write")
    s.add_argument("--lab", required=True)
    s.add_argument("--vm", required=True)
    s.add_argument("--disk", type=int, default=FIRST_DEVICE_KEY)
    s.add_argument("--area", action="append")
    s.add_argument("--random", type=int, default=0)
    s.add_argument("--seed", type=int)

    s = sub.add_parser("grow")
    s.add_argument("--lab", required=True)
    s.add_argument("--vm", required=True)
    s.add_argument("--disk", type=int, default=FIRST_DEVICE_KEY)
    s.add_argument("--size", required=True)

    s = sub.add_parser("snapshot")
    s.add_argument("--lab", required=True)
    s.add_argument("--vm", required=True)
    s.add_argument("--id")

    s = sub.add_parser("remove-snapshot")
    s.add_argument("--lab", required=True)
    s.add_argument("--vm", required=True)
    s.add_argument("--id", required=True)

    s = sub.add_parser("info")
    s.add_argument("--lab", required=True)

    s = sub.add_parser("compare")
    s.add_argument("a")
    s.add_argument("b")

    args = p.parse_args(argv)
    try:
        if args.cmd == "compare":
            diff = compare_disks(args.a, args.b)
            if diff:
                print(diff)
                return 1
            print("equal")
            return 0
        handler = {
            "init": cmd_init,
            "create-vm": cmd_create_vm,
            "write": cmd_write,
            "grow": cmd_grow,
            "snapshot": cmd_snapshot,
            "remove-snapshot": cmd_remove_snapshot,
            "info": cmd_info,
        }[args.cmd]
        print(json.dumps(handler(args), indent=2))
        return 0
    except (LabError, OSError) as e:
        print("labctl: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
