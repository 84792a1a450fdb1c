#!/usr/bin/env python3
"""Churn scan: hundreds of full process.scan requests on the live host while
short-lived processes with loopback sockets come and go. Every answer must be
a well-formed scan result (no error, every record complete with its members
in order and of the right types), and the agent must live through it.

    bench/churn_scan.py [--binary build/release/cli/client/opsagent]
                        [--scans 300] [--churners 2] [--live 16]
                        [--max-seconds 600]

Each churner keeps up to --live children alive; each child names itself
"churn-child", opens a TCP listener with one accepted connection, a UDP
socket, a socket pair and an abstract unix listener, all on loopback, lives
0-300 ms and exits. Exits 1 when a check fails.
"""
import argparse
import ctypes
import os
import random
import select
import socket
import sys
import time

import benchlib

PROCESS_KEYS = ["pid", "name", "cmdline", "cpu_percent", "memory_percent", "status", "create_time",
                "connections"]
CONNECTION_KEYS = ["fd", "family", "type", "localaddr", "remoteaddr", "status"]
PROCESS_STATES = {"running", "sleep", "stop", "idle", "zombie", "wait", "lock", ""}
SOCKET_STATES = {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
                 "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NONE", ""}
CHILD_NAME = b"churn-child"


def child():
    libc = ctypes.CDLL(None)
    libc.prctl(15, CHILD_NAME, 0, 0, 0)  # PR_SET_NAME
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    pair = socket.socketpair()
    abstract = socket.socket(socket.AF_UNIX)
    abstract.bind(b"\0opsagent-churn-%d" % os.getpid())
    abstract.listen(1)
    time.sleep(random.uniform(0, 0.3))
    del client, accepted, udp, pair


def churner(stop_fd, report_fd, live):
    """Forks children until stop_fd becomes readable; writes the count."""
    children = set()
    spawned = 0
    while not select.select([stop_fd], [], [], 0)[0]:
        while len(children) < live:
            pid = os.fork()
            if pid == 0:
                try:
                    child()
                finally:
                    os._exit(0)
            children.add(pid)
            spawned += 1
        pid, _ = os.waitpid(-1, 0)
        children.discard(pid)
    for pid in children:
        os.waitpid(pid, 0)
    os.write(report_fd, b"%d\n" % spawned)


def check_scan(msg, id_):
    """Problems with one scan answer; empty when it is well formed."""
    if list(msg.keys()) != ["id", "result", "jsonrpc"] or msg["id"] != id_ or msg["jsonrpc"] != "2.0":
        return [f"not a result for id {id_}: {str(msg)[:200]}"]
    result = msg["result"]
    if list(result.keys()) != ["processes"] or not isinstance(result["processes"], list):
        return [f"malformed result: {str(result)[:200]}"]
    bad = []
    for p in result["processes"]:
        if list(p.keys()) != PROCESS_KEYS:
            bad.append(f"process members {list(p.keys())}")
            continue
        ok = (isinstance(p["pid"], int) and p["pid"] > 0 and isinstance(p["name"], str)
              and isinstance(p["cmdline"], str) and isinstance(p["cpu_percent"], (int, float))
              and p["cpu_percent"] >= 0 and isinstance(p["memory_percent"], (int, float))
              and p["memory_percent"] >= 0 and p["status"] in PROCESS_STATES
              and isinstance(p["create_time"], int) and p["create_time"] >= 0
              and (p["connections"] is None or isinstance(p["connections"], list)))
        if not ok:
            bad.append(f"process {str(p)[:200]}")
            continue
        for c in p["connections"] or []:
            if list(c.keys()) != CONNECTION_KEYS or c["status"] not in SOCKET_STATES:
                bad.append(f"connection {c}")
                continue
            for end in (c["localaddr"], c["remoteaddr"]):
                if (list(end.keys()) != ["ip", "port"] or not isinstance(end["ip"], str)
                        or not isinstance(end["port"], int) or not 0 <= end["port"] <= 65535):
                    bad.append(f"address {end}")
            if not all(isinstance(c[k], int) and c[k] >= 0 for k in ("fd", "family", "type")):
                bad.append(f"connection {c}")
    return bad


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--scans", type=int, default=300)
    p.add_argument("--churners", type=int, default=2)
    p.add_argument("--live", type=int, default=16)
    p.add_argument("--max-seconds", type=float, default=600)
    args = p.parse_args()
    benchlib.check_binary(args.binary)

    stop_r, stop_w = os.pipe()
    report_r, report_w = os.pipe()
    churners = []
    for _ in range(args.churners):
        pid = os.fork()
        if pid == 0:
            os.close(stop_w)
            try:
                churner(stop_r, report_w, args.live)
            finally:
                os._exit(0)
        churners.append(pid)
    os.close(stop_r)
    os.close(report_w)

    server = benchlib.Server()
    agent = benchlib.Agent(args.binary, server.addr)
    failures = []
    counts = []
    sockets = []
    children_seen = 0
    fallbacks = 0  # processes that ended while the scan read them
    scans_with_children = 0
    times = []
    started = time.monotonic()
    try:
        conn = server.accept()
        for i in range(args.scans):
            if time.monotonic() - started > args.max_seconds:
                failures.append(f"stopped by --max-seconds after {i} scans")
                break
            t = time.perf_counter()
            conn.send(benchlib.request("process.scan", i, benchlib.FULL_SCAN))
            msg = conn.read_message(timeout=60)
            times.append(time.perf_counter() - t)
            bad = check_scan(msg, i)
            if bad:
                failures.append(f"scan {i}: {len(bad)} problems, first: {bad[0]}")
                continue
            procs = msg["result"]["processes"]
            counts.append(len(procs))
            sockets.append(sum(len(x["connections"] or []) for x in procs))
            fallbacks += sum(1 for x in procs if x["name"] == "")
            seen = sum(1 for x in procs if x["name"] == CHILD_NAME.decode())
            children_seen += seen
            scans_with_children += seen > 0
        if not agent.alive():
            failures.append(f"the agent ended with status {agent.proc.returncode}")
        after = agent.counts()
    finally:
        os.close(stop_w)
        spawned = 0
        for pid in churners:
            os.waitpid(pid, 0)
        with os.fdopen(report_r) as f:
            spawned = sum(int(line) for line in f)
        status = agent.stop()
        server.close()
    elapsed = time.monotonic() - started

    odd = benchlib.unexpected_lines(agent.messages(), benchlib.USUAL_LINES)
    if odd:
        failures.append(f"{len(odd)} unexpected log lines, first: {odd[0]!r}")
    if status != 0:
        failures.append(f"exit status {status} after SIGTERM")
    if scans_with_children == 0:
        failures.append("no scan saw a churn child: the churn did not overlap the scans")

    times.sort()
    print(f"churn scan: {len(times)} full scans in {elapsed:.1f} s while {args.churners} churners started "
          f"{spawned} short-lived processes ({spawned / elapsed:.0f}/s, each with 6 loopback sockets)")
    if counts:
        print(f"  processes per scan {min(counts)}..{max(counts)}, sockets per scan {min(sockets)}..{max(sockets)}; "
              f"churn children in {scans_with_children} scans ({children_seen} sightings); "
              f"{fallbacks} processes reported with fallback values (ended mid-scan)")
        print(f"  scan wall time median {times[len(times) // 2] * 1000:.1f} ms, "
              f"max {times[-1] * 1000:.1f} ms; agent after the scans: threads {after['threads']}, "
              f"descriptors {after['fds']}, VmRSS {after['rss_kb']} kB, VmHWM {after['hwm_kb']} kB")
    for f in failures:
        print("FAIL:", f)
    print("churn scan:", "FAIL" if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
