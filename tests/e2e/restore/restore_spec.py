#!/usr/bin/env python3
"""Writes a restore job specification for a virtual machine of the lab: every disk
of the machine is written back from its saved copy <folder>/<file> on the export,
where the backup of the lab job (lab/demo-jobspec.py) put it.

usage: restore_spec.py --lab DIR --vm MOID --job-id N --key-file FILE
                       [--share HOST:/SHARE] [--concurrent N] [--retry-times N]
                       [--retry-interval N] [--storage-folder DIR] OUT

The export is named once per disk in nfsInfo, under the disk's source UUID.
"""
import argparse
import importlib.util
import json
import os
import sys

LAB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "lab")
sys.path.insert(0, LAB_DIR)
import labctl  # noqa: E402

# The backup's job file maker enciphers credentials as the program expects them.
_spec = importlib.util.spec_from_file_location("demo_jobspec", os.path.join(LAB_DIR, "demo-jobspec.py"))
demo_jobspec = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo_jobspec)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lab", required=True)
    p.add_argument("--vm", required=True)
    p.add_argument("--job-id", type=int, required=True)
    p.add_argument("--key-file", required=True)
    p.add_argument("--share", default="nfs1.lab:/backup")
    p.add_argument("--concurrent", type=int, default=2)
    p.add_argument("--retry-times", type=int, default=1)
    p.add_argument("--retry-interval", type=int, default=1)
    p.add_argument("--storage-folder", help="folder of the saved disks on the export (default: the VM's name)")
    p.add_argument("out")
    a = p.parse_args()

    with open(a.key_file, encoding="utf-8") as f:
        key = f.readline().rstrip("\r\n")
    inv = labctl.Lab(a.lab).load()
    vm = labctl.find_vm(inv, a.vm)
    host, _, share = a.share.partition(":")
    folder = a.storage_folder or vm["folder"]

    disks = []
    nfs = {}
    for d in vm["disks"]:
        _, rel = labctl.parse_datastore_path(d["path"])
        storage = "%s/%s" % (folder, os.path.basename(rel))
        disks.append({
            "label": d["label"],
            "sourceDeviceKey": d["deviceKey"],
            "sourceUuid": d["uuid"],
            "sourcePath": d["path"],
            "destinationPath": "[%s] %s" % (host, storage),
            "storagePath": storage,
            "totalBytes": d["capacity"],
            "changedBytes": 0,
        })
        nfs[d["uuid"]] = {"host": host, "sharePath": share}
    spec = {
        "timestamp": "lab restore %d" % a.job_id,
        "jobSessionId": a.job_id,
        "type": "restore",
        "userSessionId": demo_jobspec.encipher(key, "lab-session-%d" % a.job_id),
        "vmSessionId": "vms-%s" % a.vm,
        "concurrent": a.concurrent,
        "retryInterval": a.retry_interval,
        "retryTimes": a.retry_times,
        "source": {
            "server": "127.0.0.1",
            "serverPort": 443,
            "username": inv["server"]["user"],
            "password": demo_jobspec.encipher(key, inv["server"]["password"]),
            "esxVersion": "7.0.3",
            "vmMoId": a.vm,
            "vmName": vm["name"],
        },
        "destination": {},
        "disks": disks,
        "nfsInfo": nfs,
        "localMount": True,
    }
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(spec, f, indent=2)


if __name__ == "__main__":
    main()
