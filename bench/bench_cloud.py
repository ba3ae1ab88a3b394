#!/usr/bin/env python3
"""Times `dvx cloud upload` and `dvx cloud download` of one large file against
rclone serving WebDAV on loopback, beside `curl -T` and `curl -o` of the same
file to the same server. Our upload includes the encryption and our download
the decryption; the runs with an already encrypted file (--no-decrypt) show
the transfer alone. Runs alternate and the figures are medians of the paired
ratios, since single times swing on shared machines.

usage: bench_cloud.py [--dvx build/bin/dvx] [--mib 200] [--rounds 3] [--dir /tmp]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

USER, PASSWORD = "bench@example.org", "bench-cloud-password"
KEY_USER, KEY_PASSWORD = "bench user", "benchmark password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(args, stdin=None, env=None):
    t0 = time.perf_counter()
    subprocess.run(args, input=stdin.encode() if stdin else None, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dvx", default="build/bin/dvx")
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="bench-cloud-", dir=a.dir)
    served = os.path.join(d, "served")
    os.makedirs(served)
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    server = subprocess.Popen(["rclone", "serve", "webdav", served, "--addr", f"127.0.0.1:{port}", "--user", USER,
                               "--pass", PASSWORD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, HOME=os.path.join(d, "home"), XDG_CONFIG_HOME=os.path.join(d, "home/.config"),
               TMPDIR=os.path.join(d, "tmp"))
    os.makedirs(env["TMPDIR"])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        key = os.path.join(d, "bench.uky")
        subprocess.run([a.dvx, "create-key", key, "--user", KEY_USER, "--password-stdin"],
                       input=(KEY_PASSWORD + "\n").encode(), check=True, env=env)
        data = os.path.join(d, "data.bin")
        with open(data, "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1 << 20))
        cloud = [a.dvx, "cloud", "--server", url, "--email", USER, "--password-stdin"]
        creds = ["--key-file", key, "--user", KEY_USER]
        both = PASSWORD + "\n" + KEY_PASSWORD + "\n"
        up, down, up_plain, down_plain = [], [], [], []
        for r in range(a.rounds):
            for name in os.listdir(served):
                os.remove(os.path.join(served, name))
            ours = timed(cloud[:2] + ["upload", data, "--to", "/", "--replace"] + cloud[2:] + creds, both, env)
            ref = timed(["curl", "-sf", "-u", f"{USER}:{PASSWORD}", "-T", data, f"{url}/ref.bin"])
            up.append((ours, ref))
            sealed = os.path.join(d, "sealed.bin.dvx")
            shutil.copy(os.path.join(served, "data.bin.dvx"), sealed)
            ours = timed(cloud[:2] + ["upload", sealed, "--to", "/", "--replace"] + cloud[2:], PASSWORD + "\n", env)
            up_plain.append((ours, ref))
            back = os.path.join(d, f"back{r}")
            ours = timed(cloud[:2] + ["download", "/data.bin.dvx", "--to", back] + cloud[2:] + creds, both, env)
            ref = timed(["curl", "-sf", "-u", f"{USER}:{PASSWORD}", "-o", os.path.join(d, "ref.out"), f"{url}/ref.bin"])
            down.append((ours, ref))
            raw = os.path.join(d, f"raw{r}")
            ours = timed(cloud[:2] + ["download", "/sealed.bin.dvx", "--to", raw, "--no-decrypt"] + cloud[2:],
                         PASSWORD + "\n", env)
            down_plain.append((ours, ref))
            assert open(os.path.join(back, "data.bin"), "rb").read() == open(data, "rb").read()
            shutil.rmtree(back)
            shutil.rmtree(raw)
        mb = a.mib * 1.048576
        for label, pairs in (("upload with encryption", up), ("upload of a .dvx", up_plain),
                             ("download with decryption", down), ("download --no-decrypt", down_plain)):
            ours = statistics.median(p[0] for p in pairs)
            ref = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[0] / p[1] for p in pairs)
            print(f"{label:26s} {a.mib} MiB: dvx {ours:6.2f} s ({mb / ours:6.1f} MB/s)  curl {ref:6.2f} s "
                  f"({mb / ref:6.1f} MB/s)  ratio {ratio:.2f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
