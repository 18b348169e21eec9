#!/usr/bin/env python3
"""Checks a restored disk: inside the listed areas (whole sectors) it holds the
saved disk's data, elsewhere the data it held before the restore.

usage: check_areas.py RESTORED_DESC SAVED_DESC BEFORE_FLAT AREAS_JSON
AREAS_JSON is a list of {"Start": .., "Length": ..} in bytes. Exit 0 when it holds.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "lab"))
import labctl  # noqa: E402


def read_all(path, size):
    with open(path, "rb") as f:
        return f.read(size).ljust(size, b"\0")


def main():
    restored, saved, before, areas = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    flat_r, sectors, _ = labctl.read_descriptor(restored)
    flat_s, sectors_s, _ = labctl.read_descriptor(saved)
    if sectors != sectors_s:
        print("capacity differs")
        return 1
    size = sectors * labctl.SECTOR
    r, s, b = read_all(flat_r, size), read_all(flat_s, size), read_all(before, size)
    inside = bytearray(size)
    for a in areas:
        start = a["Start"] // labctl.SECTOR * labctl.SECTOR
        end = start + a["Length"] // labctl.SECTOR * labctl.SECTOR
        inside[start:end] = b"\1" * (end - start)
    for pos in range(0, size, labctl.SECTOR):
        want = s if inside[pos] else b
        if r[pos:pos + labctl.SECTOR] != want[pos:pos + labctl.SECTOR]:
            print("sector %d (byte %d, %s the areas) holds the wrong data" %
                  (pos // labctl.SECTOR, pos, "inside" if inside[pos] else "outside"))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
