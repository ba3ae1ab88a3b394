#!/usr/bin/env python3
"""drovanix-keyserver from outside, with dvx as its client.

The real server process on a free loopback port: administration, escrow,
list and retrieve through dvx (the program's own client code), and the
server under abuse through raw sockets (garbage, oversized and half frames,
requests before a login, many clients at once), then a restart.

Then attacks on what is stored: recorded requests replayed, and sealed rows
moved to another user or another name in the database file; and on the
server's fairness: slow clients from one address, guesses from many.

Run twice: over the bare protocol ("plain", the server started with
--plain) and inside TLS ("tls", the server's own certificate, pinned by its
clients). A recorded TLS session cannot be replayed, so the replay attack
runs over the bare protocol only.

usage: keyserver_check.py <drovanix-keyserver> <dvx> <keyserver_client> [plain|tls]
"""
import os
import shutil
import re
import resource
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

SERVER, DVX, CLIENT = sys.argv[1], sys.argv[2], sys.argv[3]
TLS = len(sys.argv) > 4 and sys.argv[4] == "tls"
PIN = None  # the server certificate's fingerprint, from init
DAMAGED, INVALID_REQUEST = 0x2000000C, 0x20000008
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
    def __init__(self, folder, components=COMPONENTS, idle=None, per_address=None, env=None):
        extra = ["--idle-seconds", str(idle)] if idle else []
        extra += [] if TLS else ["--plain"]
        extra += ["--connections-per-address", str(per_address)] if per_address else []
        self.proc = subprocess.Popen([SERVER, "serve", folder, "--listen", "127.0.0.1:0", "--components-stdin", *extra],
                                     preexec_fn=allow_core_files, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.proc.stdin.write(components.encode())
        self.proc.stdin.close()
        line = self.proc.stdout.readline().decode()
        self.port = int(line.rsplit(":", 1)[1]) if line.startswith("listening on 127.0.0.1:") else None
        self.address = ("tls://" if TLS else "") + f"127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        self.errors = self.proc.stderr.read().decode()
        return code


def allow_core_files():
    """In a child before it starts: core files as large as the system
    allows, so that a program that turns them off shows it."""
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def hardened(pid):
    """(core files off, a mapping locked in memory and left out of dumps)
    of a running process."""
    limits = open(f"/proc/{pid}/limits").read()
    core = re.search(r"Max core file size\s+(\S+)", limits).group(1)
    flags = re.findall(r"(?m)^VmFlags:(.*)$", open(f"/proc/{pid}/smaps").read())
    return core == "0", any(" lo" in f and " dd" in f for f in flags)


def secrets_stay_in_locked_memory(ks):
    """The server and dvx write no core file and keep their secrets in memory
    that is locked and left out of dumps; DROVANIX_ALLOW_DUMPS=1 lets a
    developer have the core files back."""
    if resource.getrlimit(resource.RLIMIT_CORE)[1] == 0:
        print("note: core files are off for this whole test, so their limit shows nothing")
        return
    srv = Server(ks)
    check(hardened(srv.proc.pid) == (True, True), f"the server is hardened: {hardened(srv.proc.pid)}")
    srv.stop()
    # (The sanitizers turn core files off themselves unless told not to.)
    env = dict(os.environ, DROVANIX_ALLOW_DUMPS="1")
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[name] = (env[name] + ":" if env.get(name) else "") + "disable_coredump=0"
    debug = Server(ks, env=env)
    check(hardened(debug.proc.pid)[0] is False, "DROVANIX_ALLOW_DUMPS=1 keeps core files")
    debug.stop()
    # dvx, while it waits for a server that never answers.
    silent = socket.create_server(("127.0.0.1", 0))
    proc = subprocess.Popen([DVX, "keyserver", "list", "--server-user", "carol", "--server",
                             f"127.0.0.1:{silent.getsockname()[1]}", "--password-stdin"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=allow_core_files)
    proc.stdin.write(b"carol's server password\n")
    proc.stdin.close()
    silent.settimeout(30)
    conn, _ = silent.accept()
    check(hardened(proc.pid) == (True, True), f"dvx is hardened: {hardened(proc.pid)}")
    proc.kill()
    proc.wait()
    conn.close()
    silent.close()


def dvx(*args, stdin=""):
    if TLS and args[0] == "keyserver" and "--server" in args:
        args = (*args, "--cert-sha256", PIN)
    return run(DVX, *args, stdin=stdin)


def over_tls(s):
    """The socket inside TLS when the run is over TLS (the test does not
    check the certificate: its clients under test do)."""
    if not TLS:
        return s
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx.wrap_socket(s)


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
    except ssl.SSLEOFError:  # the end of a TLS connection without its closing message
        return True
    except (ConnectionResetError, socket.timeout):
        return False


def connect(port, tls=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return over_tls(s) if (TLS if tls is None else tls) else s


def client(address, user, password, *args):
    """keyserver_client: (exit code, stdout text, server error code or None)."""
    r = run(CLIENT, address, user, *args, stdin=password + "\n")
    code = int(r.stderr.split()[1]) if r.stderr.startswith(b"error ") else None
    return r.returncode, r.stdout.decode(), code


class Recorder:
    """A loopback relay to the server that keeps what one client sent."""

    def __init__(self, port):
        self.listen = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.listen.getsockname()[1]}"
        self.sent = b""
        self.thread = threading.Thread(target=self.relay, args=(port,))
        self.thread.start()

    def relay(self, port):
        c, _ = self.listen.accept()
        s = connect(port, tls=False)

        def back():
            while data := s.recv(4096):
                c.sendall(data)
            c.shutdown(socket.SHUT_WR)

        t = threading.Thread(target=back)
        t.start()
        while data := c.recv(4096):
            self.sent += data
            s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        t.join()
        c.close()
        s.close()

    def frames(self):
        self.thread.join(timeout=30)
        self.listen.close()
        out, data = [], self.sent
        while len(data) >= 12:
            length = struct.unpack(">I", data[4:8])[0]
            out.append(data[:12 + length])
            data = data[12 + length:]
        return out


def replay(port, frames):
    """Sends recorded frames on a new connection; the replies, in order."""
    s = connect(port, tls=False)
    replies = []
    for f in frames:
        s.sendall(f)
        replies.append(read_frame(s))
    s.close()
    return replies


def readers_never_wait_for_a_writer(srv, ks):
    """Another process holds the database's write lock: an escrow waits for
    it (and gives up after a while), and meanwhile lists and logins of other
    users are answered."""
    db = sqlite3.connect(os.path.join(ks, "keyserver.db"), timeout=30, isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT OR REPLACE INTO settings (name, value) VALUES ('lock test', x'00')")
    writer = subprocess.Popen([CLIENT, srv.address, VICTIM[0], "escrow", "Held", "55" * 32], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer.stdin.write((VICTIM[1] + "\n").encode())
    writer.stdin.close()
    # Only gives the escrow time to reach the lock before the reads start.
    threading.Event().wait(1)
    for who in (MALLORY, VICTIM):
        rc, out, code = client(srv.address, *who, "list")
        check(rc == 0, f"{who[0]} lists while a writer waits: {rc} {code}")
    check(writer.poll() is None, "the reads were answered before the waiting writer gave up")
    writer.wait(timeout=60)
    writer.stdout.close()
    writer.stderr.close()
    db.execute("ROLLBACK")
    db.close()


def connect_from(address, port, tls=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return over_tls(s) if (TLS if tls is None else tls) else s


def answered(s, data):
    """The server's reply to `data` on a connection, or None when it closed
    the connection without one."""
    try:
        s.sendall(data)
        return read_frame(s)
    except (ConnectionResetError, BrokenPipeError, socket.timeout, ssl.SSLError):
        return None


def one_address_holds_a_bounded_share(srv):
    """Slow clients from one address take at most 16 connections; a client
    from another address is still served."""
    slow = [connect_from("127.0.0.3", srv.port, tls=False) for _ in range(24)]
    # The server has accepted (and kept or closed) every one of them once it
    # answers a client that came after them.
    check(answered(connect_from("127.0.0.4", srv.port), frame(99)) is not None, "a client of another address is served")
    kept = 0
    for s in slow:
        s.settimeout(0.5)
        try:
            kept += s.recv(1) != b""
        except socket.timeout:
            kept += 1
        except ConnectionResetError:
            pass
        s.close()
    check(kept == 16, f"16 of 24 connections from one address are kept open ({kept})")


def guessing_is_slowed_across_addresses(srv):
    """Wrong logins from a new address each, in parallel: after a first
    wave, the server hands out a few turns a second across all of them and
    tells the rest it is busy."""
    wrong = frame(5, ("U5=" + "AB" * 20).encode("utf-16-le") + b"\0\0")

    def wave(base):
        replies = [None] * 40

        def guess(i):
            s = connect_from(f"127.0.{base}.{i + 1}", srv.port)
            s.settimeout(30)
            replies[i] = answered(s, wrong)
            s.close()

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return [r[1] if r else None for r in replies]

    first = wave(10)
    check(all(code in (0x2000000B, 0x2000001C) for code in first), f"every guess gets an answer: {first}")
    second = wave(11)
    refused = second.count(0x2000000B)
    check(refused <= 25 and second.count(0x2000001C) >= 10,
          f"the second wave is mostly told the server is busy ({refused} guesses looked at)")


VICTIM = ("victim", "the victim's password")
MALLORY = ("mallory", "mallory's own password")


def attackers_and_victims(ks, add):
    for user, pw in (VICTIM, MALLORY):
        r = admin("add-user" if add else "remove-user", ks, "--user", user,
                  *(["--password-stdin"] if add else []), stdin=COMPONENTS + (pw + "\n" if add else ""))
        check(r.returncode == 0, f"{'add' if add else 'remove'} {user}: {r.stderr}")


def replayed_escrow_changes_nothing(srv):
    """A recorded login and escrow, sent again after a newer escrow."""
    user, pw = VICTIM
    k1, k2 = "11" * 32, "22" * 32
    rec = Recorder(srv.port)
    check(client(rec.address, user, pw, "escrow", "Replayed", k1)[0] == 0, "escrow K1 through the relay")
    login, escrow = rec.frames()
    check(client(srv.address, user, pw, "escrow", "Replayed", k2)[0] == 0, "escrow K2")
    replies = replay(srv.port, [login, escrow])
    check(replies[0] is not None and replies[0][0] == 5, f"the replayed login is answered: {replies[0]}")
    check(replies[1] == (1, INVALID_REQUEST, b""), f"the replayed escrow is refused: {replies[1]}")
    check(client(srv.address, user, pw, "retrieve", "Replayed")[1] == k2 + "\n", "the newest key stays stored")
    # Sending the stored key again (a retry after a lost reply) still succeeds.
    check(replay(srv.port, [login, escrow])[1] == (1, INVALID_REQUEST, b""), "a second replay is refused too")
    check(client(srv.address, user, pw, "escrow", "Replayed", k2)[0] == 0, "escrowing the stored key again succeeds")
    check(client(srv.address, user, pw, "retrieve", "Replayed")[1] == k2 + "\n", "and leaves it stored")


def moved_rows_read_as_damaged(srv, ks):
    """Rows of one user copied to another user, or to another name, with
    write access to the database file."""
    carol, dave = VICTIM, MALLORY
    for name, key in (("Moved", "33" * 32), ("Other", "44" * 32)):
        check(client(srv.address, *carol, "escrow", name, key)[0] == 0, f"escrow {name}")
    db = sqlite3.connect(os.path.join(ks, "keyserver.db"), timeout=30)
    # The two users added last.
    ids = [row[0] for row in db.execute("SELECT id FROM users ORDER BY id")]
    carol_id, dave_id = ids[-2], ids[-1]
    rows = db.execute("SELECT name_index, sealed FROM keys WHERE user_id = ?", (carol_id,)).fetchall()
    record = db.execute("SELECT record FROM users WHERE id = ?", (carol_id,)).fetchone()[0]
    dave_record = db.execute("SELECT record FROM users WHERE id = ?", (dave_id,)).fetchone()[0]

    def copy_keys_to_dave():
        db.executemany("INSERT OR REPLACE INTO keys (user_id, name_index, sealed) VALUES (?, ?, ?)",
                       [(dave_id, n, s) for n, s in rows])

    def swap_names():
        # Every row gets the sealed bytes of the next one.
        db.executemany("UPDATE keys SET sealed = ? WHERE user_id = ? AND name_index = ?",
                       [(rows[(i + 1) % len(rows)][1], carol_id, rows[i][0]) for i in range(len(rows))])

    def copy_record_to_dave():
        db.execute("UPDATE users SET record = ? WHERE id = ?", (record, dave_id))

    def restore():
        db.execute("DELETE FROM keys WHERE user_id = ?", (dave_id,))
        db.executemany("UPDATE keys SET sealed = ? WHERE user_id = ? AND name_index = ?",
                       [(s, carol_id, n) for n, s in rows])
        db.execute("UPDATE users SET record = ? WHERE id = ?", (dave_record, dave_id))

    cases = [
        ("carol's keys copied to dave: dave lists", copy_keys_to_dave, dave, ["list"]),
        ("carol's keys copied to dave: dave retrieves", copy_keys_to_dave, dave, ["retrieve", "Moved"]),
        ("carol's rows moved among her names: carol retrieves", swap_names, carol, ["retrieve", "Moved"]),
        ("carol's record copied to dave's row: dave logs in", copy_record_to_dave, dave, ["list"]),
    ]
    for what, attack, who, request in cases:
        attack()
        db.commit()
        rc, out, code = client(srv.address, *who, *request)
        check(rc == 1 and code == DAMAGED and "33" * 32 not in out and "44" * 32 not in out,
              f"{what}: refused as damaged ({rc}, {out!r}, {code})")
        restore()
        db.commit()
    db.close()
    check(client(srv.address, *carol, "retrieve", "Moved")[1] == "33" * 32 + "\n", "carol's rows open in place")
    check(client(srv.address, *dave, "list")[1] == "", "dave's list is his own again")


def main():
    tmp = tempfile.mkdtemp(prefix="keyserver-check-")
    ks = os.path.join(tmp, "ks")
    env_home = os.path.join(tmp, "home")
    os.environ.update(HOME=env_home, XDG_CONFIG_HOME=os.path.join(env_home, ".config"),
                      XDG_DATA_HOME=os.path.join(env_home, ".local", "share"))

    # Administration.
    r = admin("init", ks, "--holder", "alice", "--holder", "bob")
    check(r.returncode == 0, f"init: {r.stderr}")
    global PIN
    found = re.search(rb"SHA-256 fingerprint ([0-9A-F:]{95})", r.stdout)
    check(found is not None, f"init prints the certificate's fingerprint: {r.stdout}")
    PIN = found.group(1).decode() if found else ""
    os.environ["KEYSERVER_CERT_SHA256"] = PIN
    check(os.stat(os.path.join(ks, "tls.key")).st_mode & 0o777 == 0o600, "the TLS key is readable by its owner only")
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

    attackers_and_victims(ks, True)
    if not TLS:
        replayed_escrow_changes_nothing(srv)
    moved_rows_read_as_damaged(srv, ks)
    readers_never_wait_for_a_writer(srv, ks)
    attackers_and_victims(ks, False)
    one_address_holds_a_bounded_share(srv)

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
    code = quick.stop()
    check(code == 0, f"SIGTERM stops the server ({code}): {quick.errors[-2000:]}")
    # A client that stalls holds only itself: others are served meanwhile.
    # A long idle limit keeps the stalled clients connected throughout and
    # lets clients slowed by a loaded machine or a sanitizer finish.
    busy = Server(ks, idle=120, per_address=100)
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
    code = busy.stop()
    check(code == 0, f"SIGTERM stops a server that had clients ({code}): {busy.errors[-2000:]}")

    # A restart keeps users and keys; remove-user takes both.
    again = Server(ks)
    r = dvx("keyserver", "list", "--server-user", "carol", "--server", again.address, "--password-stdin",
            stdin=server_pw + "\n")
    check(r.stdout == b"Work\n", f"after a restart: {r}")
    guessing_is_slowed_across_addresses(again)
    again.stop()
    secrets_stay_in_locked_memory(ks)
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
