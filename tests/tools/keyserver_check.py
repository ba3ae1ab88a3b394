#!/usr/bin/env python3
"""drovanix-keyserver from outside, with dvx as its client.

The real server process on a free loopback port: administration, escrow,
list and retrieve through dvx (the program's own client code), and the
server under abuse through raw sockets (garbage, oversized and half frames,
requests before a login, many clients at once), then a restart.

usage: keyserver_check.py <drovanix-keyserver> <dvx>
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SERVER, DVX = sys.argv[1], sys.argv[2]
COMPONENTS = "first holder's component\nsecond holder's component\n"
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def run(*args, stdin=""):
    return subprocess.run(list(args), input=stdin.encode(), capture_output=True, timeout=60)


def admin(*args, stdin=COMPONENTS):
    return run(SERVER, *args, "--components-stdin", stdin=stdin)


class Server:
    def __init__(self, folder, components=COMPONENTS, idle=None):
        extra = ["--idle-seconds", str(idle)] if idle else []
        self.proc = subprocess.Popen([SERVER, "serve", folder, "--listen", "127.0.0.1:0", "--components-stdin", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.proc.stdin.write(components.encode())
        self.proc.stdin.close()
        line = self.proc.stdout.readline().decode()
        self.port = int(line.rsplit(":", 1)[1]) if line.startswith("listening on 127.0.0.1:") else None
        self.address = f"127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        self.errors = self.proc.stderr.read().decode()
        return code


def dvx(*args, stdin=""):
    return run(DVX, *args, stdin=stdin)


def frame(kind, payload=b"", status=0):
    return struct.pack(">III", kind, len(payload), status) + payload


def read_frame(s):
    head = b""
    while len(head) < 12:
        chunk = s.recv(12 - len(head))
        if not chunk:
            return None
        head += chunk
    kind, length, status = struct.unpack(">III", head)
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return kind, status, body


def closed(s):
    """True when the server has closed the connection (after any frames)."""
    s.settimeout(10)
    try:
        while s.recv(4096):
            pass
        return True
    except (ConnectionResetError, socket.timeout):
        return False


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def main():
    tmp = tempfile.mkdtemp(prefix="keyserver-check-")
    ks = os.path.join(tmp, "ks")
    env_home = os.path.join(tmp, "home")
    os.environ.update(HOME=env_home, XDG_CONFIG_HOME=os.path.join(env_home, ".config"),
                      XDG_DATA_HOME=os.path.join(env_home, ".local", "share"))

    # Administration.
    r = admin("init", ks, "--holder", "alice", "--holder", "bob")
    check(r.returncode == 0, f"init: {r.stderr}")
    check(admin("init", ks, "--holder", "alice").returncode == 1, "init twice is refused")
    check(run(SERVER, "init", ks).returncode == 2, "init without --holder is a usage error")
    server_pw = "carol's server password"
    r = admin("add-user", ks, "--user", "carol", "--email", "carol@example.org", "--password-stdin",
              stdin=COMPONENTS + server_pw + "\n")
    check(r.returncode == 0, f"add-user: {r.stderr}")
    r = admin("add-user", ks, "--user", "dave", "--password-stdin", stdin=COMPONENTS + "dave's password\n")
    check(r.returncode == 0, f"add-user dave: {r.stderr}")
    r = admin("add-user", ks, "--user", "carol", "--password-stdin", stdin=COMPONENTS + "other\n")
    check(r.returncode == 1, "a second carol is refused")
    r = admin("users", ks, stdin="first holder's component\nsecond holder's componenX\n")
    check(r.returncode == 1 and b"component is wrong" in r.stderr, f"a wrong component is refused: {r.stderr}")
    bad = Server(ks, components="first holder's component\nwrong\n")
    check(bad.port is None and bad.proc.wait(timeout=30) == 1, "serve refuses to start with a wrong component")

    srv = Server(ks)
    check(srv.port is not None, "serve prints its address")

    # The client: escrow, list, retrieve, through dvx.
    key_pw = "the key file's password"
    work = os.path.join(tmp, "Work.uky")
    check(dvx("create-key", work, "--user", "bob", "--password-stdin", stdin=key_pw + "\n").returncode == 0,
          "create-key")
    plain = os.path.join(tmp, "secret.txt")
    open(plain, "wb").write(b"what the escrowed key protects\n" * 100)
    check(dvx("encrypt", plain, "--key-file", work, "--user", "bob", "--password-stdin",
              stdin=key_pw + "\n").returncode == 0, "encrypt with the original key")
    server = ["--server", srv.address]
    r = dvx("keyserver", "list", "--server-user", "carol", *server, "--password-stdin", stdin=server_pw + "\n")
    check(r.returncode == 0 and r.stdout == b"", f"an empty list prints nothing: {r}")
    r = dvx("keyserver", "escrow", work, "--user", "bob", "--server-user", "carol", *server, "--password-stdin",
            stdin=f"{key_pw}\n{server_pw}\n")
    check(r.returncode == 0 and b"Key 'Work.uky' escrowed" in r.stdout, f"escrow: {r}")
    r = dvx("keyserver", "list", "--server-user", "carol", *server, "--password-stdin", stdin=server_pw + "\n")
    check(r.stdout == b"Work\n", f"list after escrow: {r}")
    r = dvx("keyserver", "list", "--server-user", "dave", *server, "--password-stdin", stdin="dave's password\n")
    check(r.returncode == 0 and r.stdout == b"", "another user sees none of carol's keys")
    r = dvx("keyserver", "list", "--server-user", "carol", *server, "--password-stdin", stdin="wrong\n")
    check(r.returncode == 1 and b"(536870923)" in r.stderr, f"a wrong password is refused: {r.stderr}")
    r = dvx("keyserver", "list", "--server-user", "nobody", *server, "--password-stdin", stdin=server_pw + "\n")
    check(r.returncode == 1 and b"(536870923)" in r.stderr, "an unknown user gets the same refusal")

    os.remove(work)
    new = os.path.join(tmp, "New.uky")
    new_pw = "a brand new password"
    r = dvx("keyserver", "retrieve", "Work", new, "--user", "erin", "--server-user", "carol", *server,
            "--password-stdin", stdin=f"{server_pw}\n{new_pw}\n")
    check(r.returncode == 0 and os.path.exists(new), f"retrieve: {r}")
    r = dvx("decrypt", plain + ".dvx", "--key-file", new, "--user", "erin", "--password-stdin", stdin=new_pw + "\n")
    check(r.returncode == 0 and open(plain, "rb").read().startswith(b"what the escrowed"),
          f"the retrieved key opens a file of the lost key: {r}")
    before = open(new, "rb").read()
    r = dvx("keyserver", "retrieve", "Work", new, "--user", "erin", "--server-user", "carol", *server,
            "--password-stdin", stdin=f"{server_pw}\n{new_pw}\n")
    check(r.returncode == 1 and open(new, "rb").read() == before, "retrieve never replaces a key file")
    r = dvx("keyserver", "retrieve", "Nothing", os.path.join(tmp, "N.uky"), "--user", "erin", "--server-user",
            "carol", *server, "--password-stdin", stdin=f"{server_pw}\n{new_pw}\n")
    check(r.returncode == 1 and r.stderr == b"The selected key could not be retrieved from the Drovanix key server.\n",
          f"an unknown key name: {r.stderr}")
    check(dvx("keyserver", "list", *server).returncode == 2, "list without --server-user is a usage error")

    # Nothing secret on disk in the clear.
    disk = b"".join(open(os.path.join(ks, f), "rb").read() for f in os.listdir(ks))
    for secret in [b"carol", "carol".encode("utf-16-le"), server_pw.encode("utf-16-le"), b"Work",
                   "Work".encode("utf-16-le"), b"example.org", "example.org".encode("utf-16-le")]:
        check(secret not in disk, f"{secret!r} stands in the server's files")

    # Abuse, each on its own connection; the server keeps serving.
    port = srv.port
    cases = [
        ("garbage", b"\xff" * 40),
        ("oversized frame", struct.pack(">III", 125, 4097, 0)),
        ("request before login", frame(125)),
        ("unknown type before login", frame(99, b"abc")),
        ("malformed login", frame(5, b"x" * 10)),
    ]
    for what, data in cases:
        s = connect(port)
        s.sendall(data)
        reply = read_frame(s)
        check(reply is not None and reply[0] == 1, f"{what}: an error frame ({reply})")
        check(closed(s), f"{what}: the connection ends")
        s.close()
    # Half a frame, then silence: the idle limit of a second server ends it.
    srv.stop()
    quick = Server(ks, idle=1)
    s = connect(quick.port)
    s.sendall(frame(5, b"\0" * 88)[:30])
    check(closed(s), "a half frame is dropped at the idle limit")
    s.close()
    check(quick.stop() == 0, "SIGTERM stops the server")
    # A client that stalls holds only itself: others are served meanwhile.
    # A long idle limit keeps the stalled clients connected throughout and
    # lets clients slowed by a loaded machine or a sanitizer finish.
    busy = Server(ks, idle=120)
    stalled = [connect(busy.port) for _ in range(20)]
    for st in stalled:
        st.sendall(b"\0\0\0\x05")
    results = []

    def client(i):
        who = ("carol", server_pw) if i % 2 else ("dave", "dave's password")
        r = dvx("keyserver", "list", "--server-user", who[0], "--server", busy.address, "--password-stdin",
                stdin=who[1] + "\n")
        results.append((who[0], r.returncode, r.stdout))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(len(results) == 40 and all(rc == 0 for _, rc, _ in results), f"40 clients at once: {results[:3]}")
    check(all(out == (b"Work\n" if who == "carol" else b"") for who, _, out in results), "each sees their own")
    for st in stalled:
        st.close()
    check(busy.stop() == 0, "SIGTERM stops a server that had clients")

    # A restart keeps users and keys; remove-user takes both.
    again = Server(ks)
    r = dvx("keyserver", "list", "--server-user", "carol", "--server", again.address, "--password-stdin",
            stdin=server_pw + "\n")
    check(r.stdout == b"Work\n", f"after a restart: {r}")
    again.stop()
    r = admin("users", ks)
    check(r.stdout.decode().splitlines() == ["carol\tcarol@example.org\tlevel 1\t1 keys", "dave\t\tlevel 1\t0 keys"],
          f"users: {r.stdout}")
    r = admin("remove-user", ks, "--user", "carol")
    check(r.returncode == 0 and b"1 escrowed key" in r.stdout, f"remove-user: {r}")
    check(admin("remove-user", ks, "--user", "carol").returncode == 1, "removing twice fails")

    shutil.rmtree(tmp, ignore_errors=True)
    print("failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
