#!/usr/bin/env python3
"""Full-scan cost of the agent against the unavoidable reads of the same tree.

For each row the agent is started against a loopback listener opened here and
asked for full scans ({"rule":{"cmd_line_rules":[{}]}}); the time of one scan
runs from sending the request to the last byte of the answer. In turns with
the scans, scan_floor reads what any full scan must read
(bench/scan_floor.cpp). The row gives both medians of wall time, their ratio,
both medians of CPU time (the agent's from its /proc stat, in clock ticks)
and the agent's peak resident size (VmHWM).

    bench/scan_bench.py [--binary build/release/cli/client/opsagent]
                        [--floor build/release/bench/scan_floor]
                        [--rows idle,live,2000/20000,4000/40000]
                        [--rounds 7] [--namespaces 4] [--load-processes 300]

Rows: "idle" is the live host as it is; "live" the live host with
bench/socket_load.py's load (a few hundred idle processes holding about
12,000 loopback TCP and unix sockets, removed afterwards); "P/S" a generated
tree of P processes and S sockets spread over --namespaces network
namespaces, handed to the agent through HOST_PROC and removed afterwards.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from socket_load import SocketLoad  # noqa: E402

HEADER_TCP = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
HEADER_UDP = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
HEADER_UNIX = "Num       RefCount Protocol Flags    Type St Inode Path\n"
FIRST_NETNS = 4026531840


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


def inet_line(i, inode, ipv6, state):
    local = "%08X" % (0x0100007F + (i % 200 << 8))
    remote = "0100007F"
    if ipv6:
        local = "0000000000000000FFFF0000" + local
        remote = "00000000000000000000000001000000"
    return ("%4d: %s:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
            "0000000000000000 20 4 30 10 -1\n" % (i, local, 1024 + i % 60000, remote, 2048 + i % 50000, state, inode))


def generate_tree(root, procs, sockets, namespaces):
    """`procs` processes in `namespaces` network namespaces (process p in
    namespace p % namespaces) holding `sockets` sockets, spread evenly over
    the processes. Of every ten sockets four are TCP, two TCP6, one UDP, one
    UDP6 and two unix (one with a path, one without)."""
    write(f"{root}/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\n")
    write(f"{root}/uptime", "100000.00 200000.00\n")
    write(f"{root}/meminfo", "MemTotal:       16000000 kB\nMemFree:         8000000 kB\n")
    os.makedirs(f"{root}/self")
    write(f"{root}/self/cgroup", "0::/\n")
    tables = [{"tcp": [HEADER_TCP], "tcp6": [HEADER_TCP], "udp": [HEADER_UDP], "udp6": [HEADER_UDP],
               "unix": [HEADER_UNIX]} for _ in range(namespaces)]
    fds = {}
    for i in range(sockets):
        inode = 100000 + i
        pid = 1 + i % procs
        fds.setdefault(pid, []).append(inode)
        t = tables[pid % namespaces]
        kind = i % 10
        if kind < 4:
            t["tcp"].append(inet_line(i, inode, False, "0A" if kind == 0 else "01"))
        elif kind < 6:
            t["tcp6"].append(inet_line(i, inode, True, "0A" if kind == 4 else "01"))
        elif kind == 6:
            t["udp"].append(inet_line(i, inode, False, "07"))
        elif kind == 7:
            t["udp6"].append(inet_line(i, inode, True, "07"))
        elif kind == 8:
            t["unix"].append("0000000000000000: 00000002 00000000 00010000 0001 01 %d /run/s%d.sock\n" % (inode, i))
        else:
            t["unix"].append("0000000000000000: 00000003 00000000 00000000 0001 03 %d\n" % inode)
    # The processes of one namespace see the same tables: written once per
    # namespace and linked into each process's directory.
    for n, t in enumerate(tables):
        os.makedirs(f"{root}/netns{n}")
        for name, lines in t.items():
            write(f"{root}/netns{n}/{name}", "".join(lines))
    for pid in range(1, procs + 1):
        d = f"{root}/{pid}"
        os.makedirs(f"{d}/fd")
        os.makedirs(f"{d}/ns")
        n = pid % namespaces
        os.symlink(f"../netns{n}", f"{d}/net")
        os.symlink(f"net:[{FIRST_NETNS + n}]", f"{d}/ns/net")
        name = "worker-%d" % pid
        write(f"{d}/status", f"Name:\t{name}\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{pid}\nPid:\t{pid}\n")
        write(f"{d}/cmdline", f"/usr/bin/{name}\0--id\0{pid}\0")
        write(f"{d}/stat", f"{pid} ({name}) S 1 {pid} {pid} 0 -1 4194560 100 0 0 0 {pid % 50} {pid % 7} 0 0 20 0 1 0 {pid * 10} 1000000 {pid % 300} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 3 0 0\n")
        write(f"{d}/statm", f"2000 {pid % 300} 100 10 0 200 0\n")
        os.symlink(f"/usr/bin/{name}", f"{d}/exe")
        os.symlink("/dev/null", f"{d}/fd/0")
        for k, inode in enumerate(fds.get(pid, [])):
            os.symlink(f"socket:[{inode}]", f"{d}/fd/{k + 3}")


def call(conn, request):
    """Sends `request`; returns the answer's body and the seconds until its last byte."""
    data = benchlib.frame(request)
    start = time.perf_counter()
    conn.send(data)
    while True:
        body = conn.read_body(timeout=600)
        took = time.perf_counter() - start
        if b'"system.heartbeat"' not in body[:200]:
            return body, took


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def cpu_ms(pid):
    """User and system time of process `pid` so far."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def floor_round(floor, root):
    """One round of the unavoidable reads: (wall ms, CPU ms, its report)."""
    out = subprocess.run([floor, "--rounds", "1", root], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"median ([\d.]+) ms, min [\d.]+ ms, CPU median ([\d.]+) ms", out)
    return float(m.group(1)), float(m.group(2)), out.strip()


def run_row(args, label, root, env):
    """Agent scans and floor rounds taken in turns, so that both see the same
    load on a busy machine; the first of each warms the caches."""
    server = benchlib.Server()
    agent = subprocess.Popen([args.binary, "-server", server.addr], env={**os.environ, **env},
                             stderr=subprocess.DEVNULL)
    try:
        conn = server.accept()
        walls, cpus, floor_walls, floor_cpus = [], [], [], []
        for i in range(args.rounds + 1):
            cpu = cpu_ms(agent.pid)
            body, took = call(conn, {"jsonrpc": "2.0", "id": i, "method": "process.scan",
                                     "params": benchlib.FULL_SCAN})
            cpu = cpu_ms(agent.pid) - cpu
            floor_ms, floor_cpu, floor_line = floor_round(args.floor, root)
            if i > 0:
                walls.append(took * 1000)
                cpus.append(cpu)
                floor_walls.append(floor_ms)
                floor_cpus.append(floor_cpu)
        procs = json.loads(body)["result"]["processes"] or []
        row = {"label": label, "ms": statistics.median(walls), "cpu_ms": statistics.median(cpus),
               "floor_ms": statistics.median(floor_walls),
               "floor_cpu_ms": statistics.median(floor_cpus),
               "hwm_kb": status_kb(agent.pid, "VmHWM:"), "rss_kb": status_kb(agent.pid, "VmRSS:")}
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(10)
    row["ratio"] = row["ms"] / row["floor_ms"]
    print(f"{label}: agent median {row['ms']:.1f} ms (min {min(walls):.1f}, CPU median "
          f"{row['cpu_ms']:.0f} ms), {len(procs)} processes and "
          f"{sum(len(p['connections'] or []) for p in procs)} sockets reported in {len(body)} bytes; "
          f"peak RSS {row['hwm_kb']} kB, RSS after {row['rss_kb']} kB\n"
          f"  floor median {row['floor_ms']:.1f} ms (CPU median {row['floor_cpu_ms']:.1f} ms) over "
          f"{args.rounds} rounds; last: {floor_line}\n  ratio {row['ratio']:.2f}", flush=True)
    return row


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "build", "release")
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=os.path.join(build, "cli", "client", "opsagent"))
    p.add_argument("--floor", default=os.path.join(build, "bench", "scan_floor"))
    p.add_argument("--rows", default="idle,live,2000/20000,4000/40000")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--namespaces", type=int, default=4)
    p.add_argument("--load-processes", type=int, default=300)
    args = p.parse_args()
    for tool in (args.binary, args.floor):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not found: build it first (cmake --preset release && "
                     "cmake --build --preset release --target opsagent scan_floor)")
    rows = []
    for row in args.rows.split(","):
        if row == "idle":
            rows.append(run_row(args, "live host, idle", "/proc", {}))
        elif row == "live":
            with SocketLoad(args.load_processes) as load:
                rows.append(run_row(args, f"live host + {args.load_processes} processes holding "
                                    f"{load.sockets} loopback sockets", "/proc", {}))
        else:
            procs, sockets = (int(x) for x in row.split("/"))
            root = tempfile.mkdtemp(prefix="opsagent-bench-")
            try:
                generate_tree(root, procs, sockets, args.namespaces)
                rows.append(run_row(args, f"generated {procs} processes / {sockets} sockets, "
                                    f"{args.namespaces} namespaces", root, {"HOST_PROC": root}))
            finally:
                shutil.rmtree(root)
    print("\n| tree | unavoidable reads | agent full scan | ratio | CPU: reads / agent | agent peak RSS |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['label']} | {r['floor_ms']:.1f} ms | {r['ms']:.1f} ms | {r['ratio']:.2f}x | "
              f"{r['floor_cpu_ms']:.0f} / {r['cpu_ms']:.0f} ms | {r['hwm_kb'] / 1024:.1f} MiB |")
    gen = [r for r in rows if r["label"].startswith("generated")]
    if len(gen) == 2:
        print(f"\ngrowth: {gen[1]['label']} / {gen[0]['label']}: {gen[1]['ms'] / gen[0]['ms']:.2f}x")


if __name__ == "__main__":
    main()
