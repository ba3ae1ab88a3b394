#!/usr/bin/env python3
"""Times `dvx reencrypt` of a tree of small encrypted files (5,000 of 4 KiB
by default) beside the way round it: `dvx decrypt` of the same tree followed
by `dvx encrypt` into the target. Three changes are measured: of the format
(1 to 2, one key), of the key (format kept), and of both. Each side ends
with `sync -f`, so both have their data on the disk; plaintexts of the way
round are deleted without overwriting (--delete-mode 0), so it is not made
slower by shredding.

Runs alternate (reencrypt, decrypt + encrypt, reencrypt ...) on fresh
copies of one encrypted tree, and the figure that matters is the median of
the paired ratios, since single times swing on shared machines.

usage: bench_dvx_reencrypt.py [--dvx build/bin/dvx] [--files 5000] [--size 4096]
                              [--rounds 5] [--dir DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

# The tree, the file-system name and the flush of the batch benchmark.
from bench_dvx_batch import fs_type, make_tree, sync

PASSWORD_A = "benchmark password one"
PASSWORD_B = "benchmark password two"


def count_files(root, suffix):
    return sum(1 for _, _, files in os.walk(root) for n in files if n.endswith(suffix))


class Bench:
    def __init__(self, a, work):
        self.a = a
        self.key_a = os.path.join(work, "a.uky")
        self.key_b = os.path.join(work, "b.uky")
        for key, password in ((self.key_a, PASSWORD_A), (self.key_b, PASSWORD_B)):
            self.dvx("create-key", key, "--user", "bench user", "--password-stdin", stdin=password)
        self.creds_a = ["--key-file", self.key_a, "--user", "bench user", "--password-stdin"]
        self.creds_b = ["--key-file", self.key_b, "--user", "bench user", "--password-stdin"]

    def dvx(self, *args, stdin=""):
        subprocess.run([self.a.dvx, *args], input=(stdin + "\n").encode(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def reencrypt(self, tree, fmt, new_key):
        args = ["reencrypt", tree, *self.creds_a]
        stdin = PASSWORD_A
        if fmt:
            args += ["--format", str(fmt)]
        if new_key:
            args += ["--new-key-file", self.key_b, "--new-user", "bench user"]
            stdin += "\n" + PASSWORD_B
        t0 = time.perf_counter()
        self.dvx(*args, stdin=stdin)
        sync(tree)
        return time.perf_counter() - t0

    def way_round(self, tree, fmt, new_key):
        t0 = time.perf_counter()
        self.dvx("decrypt", tree, *self.creds_a, stdin=PASSWORD_A)
        creds, password = (self.creds_b, PASSWORD_B) if new_key else (self.creds_a, PASSWORD_A)
        self.dvx("encrypt", tree, *creds, "--delete-mode", "0", "--format", str(fmt or 1), stdin=password)
        sync(tree)
        return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dvx", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "dvx"))
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default="/var/tmp", help="where the trees are made")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="dvx-bench-reencrypt-", dir=a.dir)
    try:
        bench = Bench(a, work)
        source = os.path.join(work, "source")
        make_tree(source, a.files, a.size)
        bench.dvx("encrypt", source, *bench.creds_a, "--delete-mode", "0", "--format", "1", stdin=PASSWORD_A)
        if count_files(source, ".dvx") != a.files:
            raise SystemExit("the source tree did not encrypt")
        print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; {a.files} files of {a.size} bytes in "
              f"{a.dir} ({fs_type(work)}), {a.rounds} alternating rounds, medians, + sync each")
        print(f"{'change':22} {'reencrypt s':>11} {'files/s':>8}   {'decrypt+encrypt s':>17} {'files/s':>8}   ratio")
        cases = [("format 1 to 2", 2, False), ("key (format kept)", None, True), ("format and key", 2, True)]
        for label, fmt, new_key in cases:
            ours, theirs, ratios = [], [], []
            for r in range(a.rounds):
                pair = []
                for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                    tree = os.path.join(work, "tree")
                    subprocess.run(["cp", "-a", source, tree], check=True)
                    sync(work)
                    if side == 0:
                        pair.append((0, bench.reencrypt(tree, fmt, new_key)))
                    else:
                        pair.append((1, bench.way_round(tree, fmt, new_key)))
                    if count_files(tree, ".dvx") != a.files:
                        raise SystemExit(f"{label}: the tree is not whole after a run")
                    shutil.rmtree(tree)
                times = dict(pair)
                ours.append(times[0])
                theirs.append(times[1])
                ratios.append(times[0] / times[1])
            mo, mt = statistics.median(ours), statistics.median(theirs)
            print(f"{label:22} {mo:11.2f} {a.files / mo:8.0f}   {mt:17.2f} {a.files / mt:8.0f}   "
                  f"{statistics.median(ratios):5.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
