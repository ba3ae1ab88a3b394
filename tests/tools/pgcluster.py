"""A throwaway PostgreSQL cluster for tests and benchmarks.

Debian's server binaries (/usr/lib/postgresql/<version>/bin) make a cluster
in a temporary folder, listening on a private unix socket folder and on a
free loopback port. initdb refuses to run as root, so under root the
cluster belongs to the unprivileged user "nobody" (its folder is handed
over to it); under any other user it is that user's own.
"""
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile

DATABASE = "keyserver"
ROLE = "ks"


def binaries():
    """The folder of initdb and pg_ctl, or None when PostgreSQL is absent."""
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if all(os.access(os.path.join(folder, b), os.X_OK) for b in ("initdb", "pg_ctl", "postgres")):
            return folder
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self):
        self.bin = binaries()
        if not self.bin:
            raise RuntimeError("PostgreSQL server binaries not found under /usr/lib/postgresql")
        self.root = tempfile.mkdtemp(prefix="dvx-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket = os.path.join(self.root, "sock")
        self.log = os.path.join(self.root, "log")
        os.mkdir(self.socket)
        self.prefix = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("nobody")
            for path in (self.root, self.socket):
                os.chown(path, owner.pw_uid, owner.pw_gid)
            self.prefix = ["runuser", "-u", "nobody", "--"]
        self.port = None
        self._as_owner([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", ROLE, "--auth=trust", "--no-sync",
                        "-E", "UTF8", "--locale=C"], timeout=120)

    def _as_owner(self, args, timeout=60, check=True):
        r = subprocess.run(self.prefix + args, capture_output=True, timeout=timeout, cwd="/")
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {r.stderr.decode()} {r.stdout.decode()}")
        return r

    def start(self):
        """Starts the server (on the same port after the first start)."""
        for _ in range(5):
            port = self.port or free_port()
            options = f"-k {self.socket} -p {port} -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200"
            r = self._as_owner([os.path.join(self.bin, "pg_ctl"), "start", "-w", "-t", "60", "-D", self.data,
                                "-l", self.log, "-o", options], check=False)
            if r.returncode == 0:
                self.port = port
                return
            if self.port:
                break
        raise RuntimeError("pg_ctl start failed: " + open(self.log, errors="replace").read()[-2000:])

    def stop(self, mode="fast"):
        self._as_owner([os.path.join(self.bin, "pg_ctl"), "stop", "-w", "-t", "60", "-m", mode, "-D", self.data],
                       check=False)

    def _processes(self):
        """The postmaster and its children."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            main = int(f.readline())
        children = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # "pid (name) state ppid ...": the name may hold spaces.
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == main:
                        children.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
        return [main] + children

    def pause(self):
        """Freezes the whole server: connections stay open and nothing answers."""
        self.paused = self._processes()
        for pid in self.paused:
            os.kill(pid, signal.SIGSTOP)

    def resume(self):
        for pid in getattr(self, "paused", []):
            os.kill(pid, signal.SIGCONT)
        self.paused = []

    def create_database(self, name=DATABASE):
        self.psql("postgres", f"CREATE DATABASE {name}")

    def conninfo(self, name=DATABASE):
        """A libpq connection string over the unix socket."""
        return f"host={self.socket} port={self.port} user={ROLE} dbname={name}"

    def url(self, name=DATABASE):
        """A postgresql:// URL over loopback TCP."""
        return f"postgresql://{ROLE}@127.0.0.1:{self.port}/{name}"

    def psql(self, name, sql):
        r = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                            "-d", self.conninfo(name), "-c", sql], capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"psql {sql}: {r.stderr.decode()}")
        return r.stdout.decode()

    def dump(self, name=DATABASE):
        r = subprocess.run([os.path.join(self.bin, "pg_dump"), "-d", self.conninfo(name)], capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"pg_dump: {r.stderr.decode()}")
        return r.stdout

    def close(self):
        self.resume()
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
