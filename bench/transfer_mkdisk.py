#!/usr/bin/env python3
"""Makes the benchmark's source disk: a sparse flat file with a text descriptor,
about a given fraction of it allocated with random data in scattered extents,
and an areas file listing those extents ("start length" in bytes, one a line);
optionally a file holding just the allocated bytes, in extent order (the data
that the pipeline's digest covers)."""

import argparse
import os
import random


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("folder", help="folder for <name>.vmdk, <name>-flat.vmdk and <name>.areas")
    ap.add_argument("--name", default="src")
    ap.add_argument("--capacity-gib", type=float, default=4.0)
    ap.add_argument("--fraction", type=float, default=0.5, help="part of the capacity to allocate")
    ap.add_argument("--slot-mib", type=int, default=8, help="one extent per slot of this size")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--data-file", help="also write the allocated bytes, extent after extent, to this file")
    a = ap.parse_args()

    rng = random.Random(a.seed)
    unit = 64 * 1024  # extents start and end on 64 KiB
    slot = a.slot_mib * 1024 * 1024
    capacity = int(a.capacity_gib * 1024 * 1024 * 1024) // slot * slot
    pool = os.urandom(64 * 1024 * 1024)

    os.makedirs(a.folder, exist_ok=True)
    flat = os.path.join(a.folder, a.name + "-flat.vmdk")
    areas = []
    data = open(a.data_file, "wb") if a.data_file else None
    with open(flat, "wb") as f:
        f.truncate(capacity)
        for base in range(0, capacity, slot):
            # Extent lengths spread evenly around fraction * slot.
            spread = min(a.fraction, 1 - a.fraction) * slot
            length = int(a.fraction * slot + rng.uniform(-spread, spread)) // unit * unit
            if length <= 0:
                continue
            start = base + rng.randrange(0, (slot - length) // unit + 1) * unit
            f.seek(start)
            left = length
            while left:
                n = min(left, len(pool))
                off = rng.randrange(0, len(pool) - n + 1)
                f.write(pool[off:off + n])
                if data:
                    data.write(pool[off:off + n])
                left -= n
            areas.append((start, length))
    if data:
        data.close()

    sectors = capacity // 512
    with open(os.path.join(a.folder, a.name + ".vmdk"), "w") as f:
        f.write("# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                'createType="vmfs"\n\n# Extent description\n'
                f'RW {sectors} VMFS "{a.name}-flat.vmdk"\n\n# The Disk Data Base\n#DDB\n\n'
                'ddb.adapterType = "lsilogic"\n'
                f'ddb.geometry.cylinders = "{sectors // (255 * 63)}"\n'
                'ddb.geometry.heads = "255"\nddb.geometry.sectors = "63"\n'
                'ddb.virtualHWVersion = "10"\n')
    with open(os.path.join(a.folder, a.name + ".areas"), "w") as f:
        for start, length in areas:
            f.write(f"{start} {length}\n")
    print(f"capacity {capacity} allocated {sum(n for _, n in areas)} extents {len(areas)}")


if __name__ == "__main__":
    main()
