#!/usr/bin/env python3
"""Times `dvx encrypt` and `dvx decrypt` of whole batches beside the file
system's own work, each side followed by `sync -f` so that both have their
data on the disk:

- a tree of small files (5,000 of 4 KiB by default) against `cp -r`;
- a tree of one-byte files (100,000 by default) against `cp -r`;
- one large file (1 GiB by default) against `cp`, on an ext4 folder and on a
  tmpfs folder.

Plaintexts are deleted without overwriting (--delete-mode 0), so the figures
are those of encryption and its flushes, not of shredding. Runs alternate
(ours, reference, ours, reference ...) and the figures are medians of the
paired ratios, since single times swing on shared machines. A second ratio
adds the removal of the source (`rm -r` + sync) to the reference, since an
in-place operation removes what it replaced; on a file system mounted with
"discard" that removal is a large part of the cost. The start of dvx itself
(loading the key) is measured alone and printed as well.

With --before OTHER_DVX (an earlier build), every round runs both builds,
in alternating order, against the same reference runs, so that a change is
measured on one machine under one load; each case then prints a row per
build and the ratio of their medians.

usage: bench_dvx_batch.py [--dvx build/bin/dvx] [--before OTHER_DVX]
                          [--small 5000] [--tiny 100000]
                          [--mib 1024] [--rounds 3] [--tiny-rounds 1]
                          [--ext4 DIR] [--tmpfs DIR] [--only small,tiny,large]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

PASSWORD = "benchmark password\n"


def fs_type(path):
    out = subprocess.run(["df", "--output=fstype", path], check=True, capture_output=True, text=True).stdout
    return out.split()[-1]


def sync(path):
    subprocess.run(["sync", "-f", path], check=True)


def timed(args, sync_path, stdin=None):
    t0 = time.perf_counter()
    subprocess.run(args, input=stdin.encode() if stdin else None, check=True, stdout=subprocess.DEVNULL)
    sync(sync_path)
    return time.perf_counter() - t0


def make_tree(root, count, size):
    os.makedirs(root)
    block = os.urandom(max(size, 256) * 2)
    for i in range(count):
        sub = os.path.join(root, f"d{i // 1000:03}")
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:06}.bin"), "wb") as f:
            f.write(block[i % 256:i % 256 + size])


def make_big(path, mib):
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(chunk)


def copy(src, dst):
    if os.path.isdir(src):
        subprocess.run(["cp", "-r", src, dst], check=True)
    else:
        subprocess.run(["cp", src, dst], check=True)


def clean(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.remove(path)


class Bench:
    def __init__(self, a):
        self.a = a
        self.keys = tempfile.mkdtemp(prefix="dvx-bench-key-")
        key = os.path.join(self.keys, "bench.uky")
        subprocess.run([a.dvx, "create-key", key, "--user", "bench user", "--password-stdin"],
                       input=PASSWORD.encode(), check=True, stdout=subprocess.DEVNULL)
        self.creds = ["--key-file", key, "--user", "bench user", "--password-stdin"]

    def encrypt(self, target, sync_path, dvx=None):
        return timed([dvx or self.a.dvx, "encrypt", target, *self.creds, "--delete-mode", "0"], sync_path, PASSWORD)

    def decrypt(self, target, sync_path, dvx=None):
        return timed([dvx or self.a.dvx, "decrypt", target, *self.creds], sync_path, PASSWORD)

    def startup(self, work):
        empty = os.path.join(work, "empty")
        os.makedirs(empty, exist_ok=True)
        times = [self.encrypt(empty, work) for _ in range(3)]
        return statistics.median(times)

    # One case: `plain` is the source to process (a tree or a file);
    # `encrypted` the same data already encrypted (for decryption).
    def pair(self, work, name, files, size, plain, encrypted, decrypting, rounds):
        builds = [("", self.a.dvx)] + ([(" (before)", self.a.before)] if self.a.before else [])
        ours = {label: ([], [], []) for label, _ in builds}  # times, ratios, move ratios
        ref_t = []
        src = encrypted if decrypting else plain
        for r in range(rounds):
            times = {}
            for label, dvx in (builds if r % 2 == 0 else builds[::-1]):
                target = os.path.join(work, "target" + (".dvx" if decrypting and not os.path.isdir(src) else ""))
                copy(src, target)
                sync(work)
                times[label] = (self.decrypt(target, work, dvx) if decrypting else self.encrypt(target, work, dvx))
                clean(target)
                clean(target[:-4] if target.endswith(".dvx") else target + ".dvx")
            # The reference copies what our side writes: the plain data when
            # decrypting, so both write the same amount.
            target = os.path.join(work, "target")
            copy(plain, target)
            sync(work)
            rt = timed(["cp", "-r", target, target + ".copy"], work)
            # In place, the source goes too: the removal of the copied tree
            # alone, for the second ratio.
            rm = timed(["rm", "-r", target], work)
            clean(target + ".copy")
            ref_t.append(rt)
            for label, ot in times.items():
                ours[label][0].append(ot)
                ours[label][1].append(ot / rt)
                ours[label][2].append(ot / (rt + rm))
        mr = statistics.median(ref_t)
        verb = "decrypt" if decrypting else "encrypt"
        ref = "cp -r" if os.path.isdir(plain) else "cp"
        for label, (ours_t, ratios, move_ratios) in ours.items():
            mo = statistics.median(ours_t)
            print(f"{verb + ' ' + name + label:34} {mo:8.2f} {files / mo:9.0f} {size / mo / 1e6:8.0f}   "
                  f"{ref:6} {mr:8.2f} {files / mr:9.0f} {size / mr / 1e6:8.0f}   {statistics.median(ratios):5.2f}"
                  f"   {statistics.median(move_ratios):5.2f}", flush=True)
        if len(builds) > 1:
            after, before = statistics.median(ours[""][0]), statistics.median(ours[" (before)"][0])
            print(f"{'':34} this build takes {after / before:.2f}x the time of the one before", flush=True)

    def trees(self, work, label, count, size, rounds):
        plain = os.path.join(work, "plain")
        make_tree(plain, count, size)
        encrypted = os.path.join(work, "encrypted")
        copy(plain, encrypted)
        self.encrypt(encrypted, work)
        self.pair(work, label, count, count * size, plain, encrypted, False, rounds)
        self.pair(work, label, count, count * size, plain, encrypted, True, rounds)
        clean(plain)
        clean(encrypted)

    def large(self, folder, rounds):
        work = tempfile.mkdtemp(prefix="dvx-bench-", dir=folder)
        try:
            plain = os.path.join(work, "big.bin")
            make_big(plain, self.a.mib)
            encrypted = os.path.join(work, "big-encrypted.bin")
            copy(plain, encrypted)
            self.encrypt(encrypted, work)
            encrypted += ".dvx"
            label = f"{self.a.mib} MiB on {fs_type(work)}"
            self.pair(work, label, 1, self.a.mib << 20, plain, encrypted, False, rounds)
            self.pair(work, label, 1, self.a.mib << 20, plain, encrypted, True, rounds)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def default_ext4():
    for candidate in ("/var/tmp", "/tmp", os.path.expanduser("~")):
        if os.path.isdir(candidate) and fs_type(candidate) == "ext4":
            return candidate
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dvx", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "dvx"))
    ap.add_argument("--before", help="an earlier dvx, run in alternation with --dvx in every round")
    ap.add_argument("--small", type=int, default=5000, help="files of 4 KiB")
    ap.add_argument("--tiny", type=int, default=100000, help="files of one byte")
    ap.add_argument("--mib", type=int, default=1024, help="size of the large file")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tiny-rounds", type=int, default=1)
    ap.add_argument("--ext4", default=default_ext4(), help="a folder on ext4 (trees and the large file)")
    ap.add_argument("--tmpfs", default="/dev/shm", help="a folder on tmpfs (the large file)")
    ap.add_argument("--only", default="small,tiny,large")
    a = ap.parse_args()
    only = set(a.only.split(","))
    if not a.ext4:
        ap.error("no ext4 folder found; give one with --ext4")

    bench = Bench(a)
    work = tempfile.mkdtemp(prefix="dvx-bench-", dir=a.ext4)
    try:
        print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; trees in {a.ext4} ({fs_type(a.ext4)}); "
              f"dvx start and key load {bench.startup(work):.2f} s")
        print(f"{'dvx':34} {'s':>8} {'files/s':>9} {'MB/s':>8}   {'ref':6} {'s':>8} {'files/s':>9} {'MB/s':>8}   "
              f"ratio  dvx/(ref + rm of the source)  (medians, + sync each)")
        if "small" in only:
            bench.trees(work, f"{a.small} x 4 KiB", a.small, 4096, a.rounds)
        if "tiny" in only:
            bench.trees(work, f"{a.tiny} x 1 byte", a.tiny, 1, a.tiny_rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    try:
        if "large" in only:
            bench.large(a.ext4, a.rounds)
            if a.tmpfs and fs_type(a.tmpfs) == "tmpfs":
                bench.large(a.tmpfs, a.rounds)
            else:
                print(f"no tmpfs at {a.tmpfs}; give one with --tmpfs")
    finally:
        shutil.rmtree(bench.keys, ignore_errors=True)


if __name__ == "__main__":
    main()
