#!/usr/bin/env python3
"""Measures process.scan end to end: wall time per full scan and the agent's
peak resident memory, on the live host and on a generated process tree.

    bench/scan_bench.py [--binary build/release/cli/client/opsagent]
                        [--procs 2000] [--sockets 20000] [--rounds 10]

The agent is started against a loopback listener opened here; the tree is
generated in a temporary folder and handed to the agent through HOST_PROC.
"""
import argparse
import os
import shutil
import statistics
import tempfile
import time

import benchlib

HEADER_TCP = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
HEADER_UDP = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
HEADER_UNIX = "Num       RefCount Protocol Flags    Type St Inode Path\n"


def write(path, data, mode="w"):
    with open(path, mode) as f:
        f.write(data)


def generate_tree(root, procs, sockets):
    """A tree of `procs` processes whose namespace holds `sockets` sockets,
    spread evenly over the processes (each holds its share through fd links)."""
    write(f"{root}/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\n")
    write(f"{root}/uptime", "100000.00 200000.00\n")
    write(f"{root}/meminfo", "MemTotal:       16000000 kB\nMemFree:         8000000 kB\n")
    os.makedirs(f"{root}/self")
    write(f"{root}/self/cgroup", "0::/\n")
    tcp = [HEADER_TCP]
    udp = [HEADER_UDP]
    unix = [HEADER_UNIX]
    owner = {}
    for i in range(sockets):
        inode = 100000 + i
        owner[inode] = 1 + i % procs
        kind = i % 4
        if kind < 2:
            tcp.append("%4d: 0100007F:%04X 0100007F:%04X %s 00000000:00000000 00:00000000 00000000  1000        0 %d 1 0000000000000000 20 4 30 10 -1\n"
                       % (i, 1024 + i % 60000, 2048 + i % 50000, "0A" if kind == 0 else "01", inode))
        elif kind == 2:
            udp.append("%5d: 00000000:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 %d 2 0000000000000000 0\n"
                       % (i, 1024 + i % 60000, inode))
        else:
            unix.append("0000000000000000: 00000002 00000000 00010000 0001 01 %d /run/s%d.sock\n" % (inode, i))
    tables = {"tcp": "".join(tcp), "tcp6": HEADER_TCP, "udp": "".join(udp), "udp6": HEADER_UDP,
              "unix": "".join(unix)}
    # Every process of one namespace sees the same tables: write them once
    # and link them into each process's net folder.
    os.makedirs(f"{root}/netns")
    for name, text in tables.items():
        write(f"{root}/netns/{name}", text)
    fds = {}
    for inode, pid in owner.items():
        fds.setdefault(pid, []).append(inode)
    for pid in range(1, procs + 1):
        d = f"{root}/{pid}"
        os.makedirs(f"{d}/fd")
        os.symlink("../netns", f"{d}/net")
        name = "worker-%d" % pid
        write(f"{d}/status", f"Name:\t{name}\nState:\tS (sleeping)\n")
        write(f"{d}/cmdline", f"/usr/bin/{name}\0--id\0{pid}\0")
        write(f"{d}/stat", f"{pid} ({name}) S 1 {pid} {pid} 0 -1 4194560 100 0 0 0 {pid % 50} {pid % 7} 0 0 20 0 1 0 {pid * 10} 1000000 {pid % 300} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 3 0 0\n")
        write(f"{d}/statm", f"2000 {pid % 300} 100 10 0 200 0\n")
        os.symlink(f"/usr/bin/{name}", f"{d}/exe")
        for n, inode in enumerate(fds.get(pid, [])):
            os.symlink(f"socket:[{inode}]", f"{d}/fd/{n + 3}")


def measure(binary, env, rounds, label):
    server = benchlib.Server()
    agent = benchlib.Agent(binary, server.addr, env)
    try:
        conn = server.accept()
        before = agent.counts()["hwm_kb"]
        times = []
        count = 0
        for i in range(rounds):
            t = time.perf_counter()
            conn.send(benchlib.request("process.scan", i, benchlib.FULL_SCAN))
            resp = conn.read_message()
            times.append(time.perf_counter() - t)
            procs = resp["result"]["processes"] or []
            count = len(procs)
            sockets = sum(len(p["connections"] or []) for p in procs)
        after = agent.counts()
        print(f"{label}: {count} processes, {sockets} sockets reported; scan wall time "
              f"median {statistics.median(times) * 1000:.1f} ms, min {min(times) * 1000:.1f} ms "
              f"over {rounds} scans; agent peak RSS {before} kB before, {after['hwm_kb']} kB after; "
              f"RSS {after['rss_kb']} kB once the scans are answered")
    finally:
        agent.stop()
        server.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--procs", type=int, default=2000)
    p.add_argument("--sockets", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    benchlib.check_binary(args.binary)
    measure(args.binary, {}, args.rounds, "live host")
    root = tempfile.mkdtemp(prefix="opsagent-bench-")
    try:
        generate_tree(root, args.procs, args.sockets)
        measure(args.binary, {"HOST_PROC": root}, args.rounds,
                f"generated tree ({args.procs} processes, {args.sockets} sockets)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
