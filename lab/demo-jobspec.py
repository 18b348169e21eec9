#!/usr/bin/env python3
"""Writes a backup job specification for a virtual machine of the lab.

usage: demo-jobspec.py --lab DIR --vm MOID --snapshot ID --job-id N --key-file FILE
                       --sim-port PORT [--prev-change-id TEXT] [--password TEXT]
                       [--concurrent N] [--share HOST:/SHARE] [--ds-share DS=HOST:/SHARE]...
                       [--dest-vm MOID] [--restore] [--safe-to-cleanup] OUT

The passwords and the user session id are enciphered as the program expects them:
Base64 of an 8-byte salt, then `openssl enc -aes-128-ecb -nopad` under the key
MD5(credential key + salt) over MD5(padded text) + the text padded with NUL bytes.
--prev-change-id is given to every disk (default "*", a base copy).
nfsInfo maps each datastore of the machine (its vmx's and its disks') to the
export --share (default nfs1.lab:/backup), or to the one --ds-share names for it.
--dest-vm writes the disks onto the disks of another lab virtual machine through
the server (no mounted storage) instead of onto the NFS export.
--safe-to-cleanup lets the job remove a disk lock left behind by a process that is
gone (as after a killed job).
--restore writes a restore job instead: the virtual machine's disks are written
back from the copies that a backup left on the export (at their datastore file
paths), with the export keyed by each disk's source UUID.
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labctl  # noqa: E402


def encipher(key, text):
    salt = os.urandom(8)
    plain = text.encode()
    padded = plain + b"\0" * (-len(plain) % 16)
    blob = hashlib.md5(padded).digest() + padded
    aes_key = hashlib.md5(key.encode() + salt).hexdigest()
    enc = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", aes_key],
                         input=blob, capture_output=True, check=True).stdout
    return base64.b64encode(salt + enc).decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lab", required=True)
    p.add_argument("--vm", required=True)
    p.add_argument("--snapshot", required=True)
    p.add_argument("--job-id", type=int, required=True)
    p.add_argument("--key-file", required=True)
    p.add_argument("--sim-port", type=int, required=True)
    p.add_argument("--prev-change-id", default="*")
    p.add_argument("--password")
    p.add_argument("--concurrent", type=int, default=2)
    p.add_argument("--share", default="nfs1.lab:/backup")
    p.add_argument("--ds-share", action="append", default=[], metavar="DS=HOST:/SHARE")
    p.add_argument("--dest-vm")
    p.add_argument("--restore", action="store_true")
    p.add_argument("--safe-to-cleanup", action="store_true")
    p.add_argument("out")
    a = p.parse_args()

    with open(a.key_file, encoding="utf-8") as f:
        key = f.readline().rstrip("\r\n")
    inv = labctl.Lab(a.lab).load()
    vm = labctl.find_vm(inv, a.vm)
    snap = vm["snapshots"][a.snapshot]
    password = a.password if a.password is not None else inv["server"]["password"]
    with open(labctl.local_path(inv, vm["vmxPath"]), "rb") as f:
        vmx = base64.b64encode(f.read()).decode()
    shares = {}
    for x in a.ds_share:
        ds, sep, where = x.partition("=")
        if not sep or ":" not in where:
            p.error("--ds-share needs DS=HOST:/SHARE: %r" % x)
        shares[ds] = where
    # Every datastore the machine uses, the vmx's first.
    datastores = [vm["datastore"]] + [labctl.parse_datastore_path(d["path"])[0] for d in vm["disks"]]

    def nfs(ds):
        host, _, share = shares.get(ds, a.share).partition(":")
        return {"host": host, "sharePath": share}

    dest = labctl.find_vm(inv, a.dest_vm) if a.dest_vm else None
    disks = []
    for i, d in enumerate(vm["disks"]):
        s = snap["disks"][str(d["deviceKey"])]
        disks.append({
            "label": d["label"],
            "sourceDeviceKey": d["deviceKey"],
            "changeId": s["changeId"],
            "prevChangeId": a.prev_change_id,
            "sourceUuid": d["uuid"],
            "sourcePath": d["path"],
            "snapshotPath": s["path"],
            "destinationPath": dest["disks"][i]["path"] if dest else "",
            "totalBytes": d["capacity"],
            "changedBytes": 0,
        })
    spec = {
        # Third field: the server's clock in milliseconds.
        "timestamp": "%s %d" % (time.strftime("%Y-%m-%d %H:%M:%S"), int(time.time() * 1000)),
        "jobSessionId": a.job_id,
        "type": "backup",
        "userSessionId": encipher(key, "lab-session-%d" % a.job_id),
        "vmSessionId": "vms-%s" % a.vm,
        "concurrent": a.concurrent,
        "retryInterval": 1,
        "retryTimes": 1,
        "source": {
            "server": "127.0.0.1",
            "serverPort": a.sim_port,
            "username": inv["server"]["user"],
            "password": encipher(key, password),
            "esxVersion": "7.0.3",
            "vmMoId": a.vm,
            "vmName": vm["name"],
            "snapshotId": a.snapshot,
            "ssl": False,
        },
        "destination": {},
        "disks": disks,
        "policyName": "lab",
        "nfsInfo": {ds: nfs(ds) for ds in datastores},
        "vmxPath": vm["vmxPath"],
        "vmxData": vmx,
        "localMount": dest is None,
        "enableDataVerification": dest is None,  # the check looks at mounted storage only
    }
    if a.safe_to_cleanup:
        spec["safeToCleanup"] = True
    if a.restore:
        spec["type"] = "restore"
        spec["nfsInfo"] = {}
        for d in disks:
            ds, d["storagePath"] = labctl.parse_datastore_path(d["sourcePath"])
            spec["nfsInfo"][d["sourceUuid"]] = nfs(ds)
    if dest:
        spec["destination"] = {
            "server": "127.0.0.1",
            "serverPort": a.sim_port,
            "username": inv["server"]["user"],
            "password": encipher(key, inv["server"]["password"]),
            "esxVersion": "7.0.3",
            "vmMoId": a.dest_vm,
            "vmName": dest["name"],
        }
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(spec, f, indent=2)


if __name__ == "__main__":
    main()
