#!/usr/bin/env python3
"""Several drovanix-keyserver processes on one PostgreSQL database.

A throwaway cluster (pgcluster.py) on a private socket folder and a free
loopback port; two servers on it, with dvx and keyserver_client as their
clients: escrow through one and retrieve through the other, concurrent
escrow of one name through both, the database restarted, stopped and
frozen under running servers, the copy of a SQLite store, and a pg_dump that must show
no user name, password, key name or key.

usage: keyserver_pg_check.py <drovanix-keyserver> <dvx> <keyserver_client>
Exits 77 (skipped) when the PostgreSQL server binaries are absent.
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgcluster  # noqa: E402

SERVER, DVX, CLIENT = sys.argv[1], sys.argv[2], sys.argv[3]
COMPONENTS = "component of the first holder\ncomponent of the second holder\n"
HOLDERS = ["--holder", "ursula", "--holder", "viktor"]
DB_ERROR = 0x2000000C
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what, flush=True)


def run(*args, stdin="", timeout=60):
    return subprocess.run(list(args), input=stdin.encode(), capture_output=True, timeout=timeout)


def admin(*args, stdin=COMPONENTS):
    return run(SERVER, *args, "--components-stdin", stdin=stdin)


class Server:
    def __init__(self, folder, *extra):
        # The bare protocol: keyserver_check runs the same clients inside TLS.
        self.proc = subprocess.Popen([SERVER, "serve", folder, "--listen", "127.0.0.1:0", "--components-stdin",
                                      "--plain", *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.proc.stdin.write(COMPONENTS.encode())
        self.proc.stdin.close()
        line = self.proc.stdout.readline().decode()
        self.address = line.split()[-1] if line.startswith("listening on ") else None

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def client(server, user, password, *args):
    """keyserver_client: (exit code, stdout text, server error code or None)."""
    r = run(CLIENT, server.address, user, *args, stdin=password + "\n", timeout=90)
    code = None
    if r.stderr.startswith(b"error "):
        code = int(r.stderr.split()[1])
    return r.returncode, r.stdout.decode(), code


def main():
    if not pgcluster.binaries():
        print("SKIP: the PostgreSQL server binaries (initdb, pg_ctl: Debian package postgresql) are not installed")
        return 77
    tmp = tempfile.mkdtemp(prefix="keyserver-pg-check-")
    home = os.path.join(tmp, "home")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                      XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    cluster = pgcluster.Cluster()
    servers = []
    try:
        cluster.start()
        cluster.create_database()
        cluster.create_database("copied")
        return scenario(tmp, cluster, servers)
    finally:
        for s in servers:
            s.stop()
        cluster.close()
        shutil.rmtree(tmp, ignore_errors=True)


def scenario(tmp, cluster, servers):
    url, conninfo = cluster.url(), cluster.conninfo()
    dir_a, dir_b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    users = {"carol": "carol's key server password", "dave": "dave's key server password"}
    keys = {}  # hex key -> key name escrowed with it

    # One database, two server folders with one master key file.
    r = admin("init", dir_a, *HOLDERS, "--database", url)
    check(r.returncode == 0, f"init on the database: {r.stderr}")
    r = admin("init", os.path.join(tmp, "again"), *HOLDERS, "--database", conninfo)
    check(r.returncode == 1 and b"already holds a key server" in r.stderr, f"a second init is refused: {r.stderr}")
    os.makedirs(dir_b, mode=0o700)
    shutil.copy(os.path.join(dir_a, "master.key"), dir_b)
    for user, password in users.items():
        r = admin("add-user", dir_a, "--user", user, "--database", conninfo, "--password-stdin",
                  stdin=COMPONENTS + password + "\n")
        check(r.returncode == 0, f"add-user {user}: {r.stderr}")
    r = admin("users", dir_b, "--database", url)
    check(r.returncode == 0 and r.stdout.count(b"\n") == 2, f"users through the second folder: {r}")
    check(run(SERVER, "migrate", "--database", conninfo).returncode == 0, "migrate at the current version")

    # A master key file of another key server does not serve this database.
    stranger = os.path.join(tmp, "stranger")
    check(admin("init", stranger, *HOLDERS).returncode == 0, "init of a SQLite key server")
    r = admin("users", stranger, "--database", conninfo)
    check(r.returncode == 1 and b"does not belong to this database" in r.stderr, f"a foreign master key: {r.stderr}")

    a = Server(dir_a, "--database", url)
    b = Server(dir_b, "--database", conninfo, "--pool", "2")
    servers += [a, b]
    check(a.address and b.address, "both servers listen")
    if not (a.address and b.address):
        return 1

    # dvx: escrow through A, list and retrieve through B.
    key_pw, carol_pw = "the key file's password", users["carol"]
    work = os.path.join(tmp, "Quarterly-Plans.uky")
    check(dvx("create-key", work, "--user", "bob", "--password-stdin", stdin=key_pw + "\n").returncode == 0,
          "create-key")
    plain = os.path.join(tmp, "secret.txt")
    open(plain, "wb").write(b"what the escrowed key protects\n" * 50)
    check(dvx("encrypt", plain, "--key-file", work, "--user", "bob", "--password-stdin",
              stdin=key_pw + "\n").returncode == 0, "encrypt with the original key")
    r = dvx("keyserver", "escrow", work, "--user", "bob", "--server-user", "carol", "--server", a.address,
            "--password-stdin", stdin=f"{key_pw}\n{carol_pw}\n")
    check(r.returncode == 0, f"escrow through A: {r}")
    r = dvx("keyserver", "list", "--server-user", "carol", "--server", b.address, "--password-stdin",
            stdin=carol_pw + "\n")
    check(r.stdout == b"Quarterly-Plans\n", f"list through B: {r}")
    new = os.path.join(tmp, "Recovered.uky")
    r = dvx("keyserver", "retrieve", "Quarterly-Plans", new, "--user", "erin", "--server-user", "carol",
            "--server", b.address, "--password-stdin", stdin=f"{carol_pw}\nnew key file password\n")
    check(r.returncode == 0, f"retrieve through B: {r}")
    r = dvx("decrypt", plain + ".dvx", "--key-file", new, "--user", "erin", "--password-stdin",
            stdin="new key file password\n")
    check(r.returncode == 0 and open(plain, "rb").read().startswith(b"what the escrowed"),
          f"the key retrieved through B opens the file: {r}")

    # With write access to the database: carol's key rows copied to dave are
    # refused as damaged, and dave's list is his own again once they go.
    carol_id, dave_id = cluster.psql("keyserver", "SELECT id FROM users ORDER BY id").split()[:2]
    cluster.psql("keyserver", f"INSERT INTO keys (user_id, name_index, sealed) SELECT {dave_id}, name_index, sealed "
                              f"FROM keys WHERE user_id = {carol_id}")
    code, out, error = client(b, "dave", users["dave"], "list")
    check(code == 1 and error == DB_ERROR and "Quarterly" not in out, f"moved rows are refused: {code} {out} {error}")
    cluster.psql("keyserver", f"DELETE FROM keys WHERE user_id = {dave_id}")
    check(client(a, "dave", users["dave"], "list")[:2] == (0, ""), "dave's list is empty again")

    # Concurrent escrow of one name through both servers, three rounds: one
    # whole row remains, holding one of the keys sent.
    for round_ in range(3):
        sent = [secrets.token_hex(32) for _ in range(6)]
        procs = [subprocess.Popen([CLIENT, (a if i % 2 else b).address, "dave", "escrow", "Shared-Secret", k],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for i, k in enumerate(sent)]
        for p in procs:
            p.stdin.write((users["dave"] + "\n").encode())
            p.stdin.close()
        codes = [p.wait(timeout=90) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        check(codes == [0] * 6, f"round {round_}: every concurrent escrow succeeds: {codes}")
        got_a = client(a, "dave", users["dave"], "retrieve", "Shared-Secret")
        got_b = client(b, "dave", users["dave"], "retrieve", "Shared-Secret")
        check(got_a[0] == 0 and got_a[1] == got_b[1] and got_a[1].strip() in sent,
              f"round {round_}: both servers return one of the keys sent: {got_a} {got_b}")
        for k in sent:
            keys[k] = "Shared-Secret"
    listed = client(a, "dave", users["dave"], "list")
    check(listed[1] == "Shared-Secret\n", f"one name after the concurrent escrows: {listed}")
    check(cluster.psql("keyserver", "SELECT count(*) FROM keys").strip() == "2", "two rows in the keys table")

    # The database restarts under running servers: the next request is
    # served on a fresh connection.
    cluster.stop()
    cluster.start()
    for server in (a, b):
        code, out, _ = client(server, "carol", carol_pw, "list")
        check(code == 0 and out == "Quarterly-Plans\n", f"served after a database restart: {code} {out}")
    # The database is down: an error frame with the database code, in time.
    cluster.stop()
    started = time.monotonic()
    code, out, error = client(a, "carol", carol_pw, "list")
    elapsed = time.monotonic() - started
    check(code == 1 and error == DB_ERROR, f"a database error frame while the database is down: {code} {error}")
    check(elapsed < 25, f"the refusal comes within the client's limits ({elapsed:.1f} s)")
    cluster.start()
    # A database that accepts but never answers: the same, never a hang.
    check(client(a, "carol", carol_pw, "list")[0] == 0, "served once the database is back")
    cluster.pause()
    try:
        started = time.monotonic()
        code, out, error = client(a, "carol", carol_pw, "list")
        elapsed = time.monotonic() - started
    finally:
        cluster.resume()
    check(code == 1 and error == DB_ERROR, f"a database error frame while the database hangs: {code} {error}")
    check(elapsed < 25, f"the refusal of a hanging database comes in time ({elapsed:.1f} s)")
    print(f"database frozen: refused after {elapsed:.1f} s", flush=True)
    k = secrets.token_hex(32)
    keys[k] = "After-Outage"
    check(client(b, "carol", carol_pw, "escrow", "After-Outage", k)[0] == 0, "escrow once the database is back")
    check(client(a, "carol", carol_pw, "retrieve", "After-Outage")[1].strip() == k, "retrieve it through A")

    # copy-store: a SQLite key server moves into the database "copied".
    old = os.path.join(tmp, "old")
    check(admin("init", old, *HOLDERS).returncode == 0, "init of the SQLite key server")
    check(admin("add-user", old, "--user", "frank", "--password-stdin",
                stdin=COMPONENTS + "frank's key server password\n").returncode == 0, "add-user frank")
    users["frank"] = "frank's key server password"
    lite = Server(old)
    servers.append(lite)
    k = secrets.token_hex(32)
    keys[k] = "Ledger-Archive"
    check(client(lite, "frank", users["frank"], "escrow", "Ledger-Archive", k)[0] == 0, "escrow on SQLite")
    lite.stop()
    servers.remove(lite)
    copied = cluster.conninfo("copied")
    r = run(SERVER, "copy-store", "--from", old, "--database", copied)
    check(r.returncode == 0 and b"copied 1 user and 1 escrowed key" in r.stdout, f"copy-store: {r}")
    r = run(SERVER, "copy-store", "--from", old, "--database", copied)
    check(r.returncode == 1 and b"already holds" in r.stderr, f"copy-store into a full database: {r.stderr}")
    check(run(SERVER, "copy-store", old, "--database", copied).returncode == 2, "copy-store without --from")
    check(admin("add-user", old, "--user", "grace", "--database", copied, "--password-stdin",
                stdin=COMPONENTS + "grace's key server password\n").returncode == 0, "add-user after the copy")
    users["grace"] = "grace's key server password"
    moved = Server(old, "--database", copied)
    servers.append(moved)
    check(client(moved, "frank", users["frank"], "retrieve", "Ledger-Archive")[1].strip() == k,
          "the copied key is served from the database")
    check(client(moved, "grace", users["grace"], "list")[0] == 0, "the user added after the copy logs in")

    # Nothing readable in a dump of either database.
    dump = cluster.dump() + cluster.dump("copied")
    check(b"users" in dump and b"COPY public.keys" in dump, "the dump holds the tables")
    secrets_ = list(users) + list(users.values()) + sorted(set(keys.values())) + ["bob", key_pw]
    for s in secrets_:
        forms = [s.encode(), s.encode("utf-16-le")]
        if len(s) >= 5:  # shorter hex texts could turn up by chance
            forms += [s.encode().hex().encode(), s.encode("utf-16-le").hex().encode()]
        for form in forms:
            check(form not in dump, f"{s!r} stands in the dump ({form[:20]!r})")
    for k in keys:
        for form in (k.encode(), k.upper().encode(), bytes.fromhex(k)):
            check(form not in dump, f"an escrowed key stands in the dump ({k[:8]}...)")

    for s in list(servers):
        check(s.stop() == 0, "the server stops cleanly")
        servers.remove(s)
    print("keyserver_pg_check:", "FAILED" if failures else "ok", f"({failures} failures)")
    return 1 if failures else 0


def dvx(*args, stdin=""):
    return run(DVX, *args, stdin=stdin)


if __name__ == "__main__":
    sys.exit(main())
