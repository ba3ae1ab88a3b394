#!/usr/bin/env python3
"""Escrow under load: the key server on SQLite (one server) beside the key
server on PostgreSQL (two servers on one database), 50 clients each, every
client in a loop of connect, login, escrow, disconnect. The database is a
throwaway cluster started here (see tests/tools/pgcluster.py). Measures and
prints; never fails on a figure.

usage: bench_keyserver_pg.py <bench_keyserver> <drovanix-keyserver> [clients] [seconds]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import pgcluster  # noqa: E402


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    bench, server = sys.argv[1], sys.argv[2]
    clients = sys.argv[3] if len(sys.argv) > 3 else "50"
    seconds = sys.argv[4] if len(sys.argv) > 4 else "10"
    common = [bench, server, clients, seconds, "10", "--escrow"]
    subprocess.run(common, check=False)
    if not pgcluster.binaries():
        print("PostgreSQL server binaries not installed: no PostgreSQL figure")
        return 0
    cluster = pgcluster.Cluster()
    try:
        cluster.start()
        cluster.create_database()
        subprocess.run(common + ["--database", cluster.conninfo(), "--servers", "2"], check=False)
    finally:
        cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
