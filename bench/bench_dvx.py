#!/usr/bin/env python3
"""Times `dvx encrypt` on many small files and on one large file beside the
file system's own work: `cp -r` of the same data, and `shred -n 1|3 -u` of
the same file when shredding is on. Runs alternate (ours, reference, ours,
reference ...) and the figures are medians of the paired ratios, since single
times swing on shared machines.

usage: bench_dvx.py [--dvx build/bin/dvx] [--files 10000] [--mib 1024] [--rounds 3] [--dir /tmp]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

PASSWORD = "benchmark password\n"


def timed(args, stdin=None):
    t0 = time.perf_counter()
    subprocess.run(args, input=stdin.encode() if stdin else None, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def make_small_tree(root, count, size):
    os.makedirs(root)
    block = os.urandom(size)
    for i in range(count):
        sub = os.path.join(root, f"d{i // 1000:02}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:05}.bin"), "wb") as f:
            f.write(block[i % 256:] + block[:i % 256])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dvx", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "dvx"))
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default="/tmp")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="dvx-bench-", dir=a.dir)
    try:
        key = os.path.join(work, "bench.uky")
        subprocess.run([a.dvx, "create-key", key, "--user", "bench user", "--password-stdin"],
                       input=PASSWORD.encode(), check=True, stdout=subprocess.DEVNULL)
        creds = ["--key-file", key, "--user", "bench user", "--password-stdin"]
        small = os.path.join(work, "small")
        make_small_tree(small, a.files, 4096)
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(a.mib):
                f.write(chunk)
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL)  # into the page cache

        def fresh(src, name):
            dst = os.path.join(work, name)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            else:
                shutil.copy(src, dst)
            return dst

        def clean(path):
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.path.exists(path) and os.remove(path)

        cases = [
            ("10k x 4 KiB, shred off", "cp -r", a.files, a.files * 4096,
             lambda t: timed([a.dvx, "encrypt", t, *creds, "--delete-mode", "0"], PASSWORD),
             lambda t: timed(["cp", "-r", t, t + ".copy"]), small),
            ("10k x 4 KiB, shred 1 pass", "cp -r", a.files, a.files * 4096,
             lambda t: timed([a.dvx, "encrypt", t, *creds, "--shred-mode", "0"], PASSWORD),
             lambda t: timed(["cp", "-r", t, t + ".copy"]), small),
            (f"{a.mib} MiB, shred off", "cp", 1, a.mib << 20,
             lambda t: timed([a.dvx, "encrypt", t, *creds, "--delete-mode", "0"], PASSWORD),
             lambda t: timed(["cp", t, t + ".copy"]), big),
            (f"{a.mib} MiB, shred 1 pass", "shred -n 1 -u", 1, a.mib << 20,
             lambda t: timed([a.dvx, "encrypt", t, *creds, "--shred-mode", "0"], PASSWORD),
             lambda t: timed(["shred", "-n", "1", "-u", t]), big),
            (f"{a.mib} MiB, shred 3 passes", "shred -n 3 -u", 1, a.mib << 20,
             lambda t: timed([a.dvx, "encrypt", t, *creds, "--shred-mode", "1"], PASSWORD),
             lambda t: timed(["shred", "-n", "3", "-u", t]), big),
        ]
        print(f"{a.rounds} alternating rounds in {a.dir}")
        print(f"{'dvx encrypt':28} {'files/s':>9} {'MB/s':>8}   {'reference':15} {'MB/s':>8}   ratio dvx/ref (median)")
        for name, ref_name, files, size, ours, ref, src in cases:
            ours_t, ref_t, ratios = [], [], []
            for _ in range(a.rounds):
                t = fresh(src, "target")
                ot = ours(t)
                clean(t)
                clean(t + ".dvx")
                t = fresh(src, "target")
                rt = ref(t)
                clean(t)
                clean(t + ".copy")
                ours_t.append(ot)
                ref_t.append(rt)
                ratios.append(ot / rt)
            mo, mr = statistics.median(ours_t), statistics.median(ref_t)
            print(f"{name:28} {files / mo:9.0f} {size / mo / 1e6:8.0f}   {ref_name:15} {size / mr / 1e6:8.0f}   "
                  f"{statistics.median(ratios):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
