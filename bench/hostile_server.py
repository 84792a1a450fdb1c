#!/usr/bin/env python3
"""Hostile servers: one agent meets, in turn, a server that
  1. never reads (it floods requests until both directions are full),
  2. never reads a multi-megabyte scan answer,
  3. pipelines 100 scans (of 200 processes each) in one write,
  4. closes (or resets) in the middle of scan answers (200 processes each),
  5. declares a 64 MiB body and then stays silent,
  6. sends 10,000 pings without reading the answers for a while.
After each, the agent must still be alive, serve a new connection (ping), and
keep its threads and descriptors; its resident size is reported.

    bench/hostile_server.py [--binary build/release/cli/client/opsagent]
                            [--procs 2000] [--sockets 20000] [--hold 10] [--tls]

Scans read a generated process tree (see scan_bench.py) handed to the agent
through HOST_PROC, so that a full answer (case 2) is several megabytes. Loopback only;
the tree is removed at the end. With --tls every connection is a TLS one with
a client certificate. Exits 1 when a check fails.
"""
import argparse
import json
import re
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time

import benchlib
from scan_bench import generate_tree

SCAN = benchlib.request("process.scan", 1, benchlib.FULL_SCAN)
# A scan of the first 200 processes of the tree: about 0.3 MB of answer.
PART_SCAN = {"rule": {"pids": list(range(1, 201))}}


class Run:
    def __init__(self, server, agent):
        self.server = server
        self.agent = agent
        self.failures = []
        self.conn = server.accept()
        self.conn.ping(0)
        self.base = agent.counts()

    def fail(self, case, why):
        self.failures.append(f"{case}: {why}")

    def recover(self, case):
        """After the server gave up a connection: the agent redials and
        answers a ping; its threads and descriptors are as at the start."""
        try:
            self.conn = self.server.accept(timeout=15)
            self.conn.ping(2)
        except (OSError, EOFError, AssertionError) as e:
            self.fail(case, f"no working connection afterwards ({e})")
            return {}
        time.sleep(0.2)
        c = self.agent.counts()
        for key in ("threads", "fds"):
            if c[key] != self.base[key]:
                self.fail(case, f"{key} {self.base[key]} at the start, {c[key]} afterwards")
        return c

    def alive(self, case):
        if not self.agent.alive():
            self.fail(case, f"the agent ended with status {self.agent.proc.returncode}")
            return False
        return True


def never_reads(run, hold):
    """Floods os_info requests without reading until nothing more goes in."""
    conn = run.conn
    conn.sock.setblocking(False)
    req = benchlib.request("system.os_info", 7)
    pending = b""
    sent = 0
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline:
        if not pending:
            pending = req * 64
        try:
            n = conn.sock.send(pending)
            sent += n
            pending = pending[n:]
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            time.sleep(0.05)
    during = run.agent.counts()
    run.alive("never reads")
    conn.close()  # unread answers in our buffer: the close resets
    after = run.recover("never reads")
    return (f"server wrote {sent / 1024:.0f} KiB of requests before both directions filled; agent during "
            f"the stall: {during['threads']} threads, VmRSS {during['rss_kb']} kB; after: VmRSS "
            f"{after.get('rss_kb')} kB")


def unread_scan(run, hold):
    run.conn.send(SCAN)
    time.sleep(hold)
    during = run.agent.counts()
    run.alive("unread scan answer")
    run.conn.close()
    after = run.recover("unread scan answer")
    return (f"held {hold:.0f} s with the answer unread: agent VmRSS {during['rss_kb']} kB, VmHWM "
            f"{during['hwm_kb']} kB; after: VmRSS {after.get('rss_kb')} kB")


def pipelined(run, count):
    t = time.perf_counter()
    run.conn.send(b"".join(benchlib.request("process.scan", 100 + i, PART_SCAN) for i in range(count)))
    sizes = []
    procs = set()
    for i in range(count):
        before = run.conn.received - len(run.conn.buf)
        msg = run.conn.read_message(timeout=120)
        sizes.append(run.conn.received - len(run.conn.buf) - before)
        if msg.get("id") != 100 + i or "result" not in msg:
            run.fail("pipelined scans", f"answer {i} is {str(msg)[:200]}")
            break
        procs.add(len(msg["result"]["processes"]))
    elapsed = time.perf_counter() - t
    if len(procs) > 1:
        run.fail("pipelined scans", f"process counts differ: {sorted(procs)}")
    c = run.agent.counts()
    return (f"{len(sizes)} answers in order in {elapsed:.1f} s, {min(sizes) / 1e6:.2f} MB each, "
            f"{sorted(procs)} processes; agent VmHWM {c['hwm_kb']} kB, VmRSS {c['rss_kb']} kB"), min(sizes)


def close_mid_answer(run, rounds):
    for r in range(rounds):
        run.conn.send(benchlib.request("process.scan", 1, PART_SCAN))
        run.conn.read_some(64 * 1024, timeout=60)
        if r % 2:
            run.conn.reset()
        else:
            run.conn.close()
        if r < rounds - 1:
            run.conn = run.server.accept(timeout=15)
    run.alive("close mid-answer")
    after = run.recover("close mid-answer")
    return (f"{rounds} answers cut after 64 KiB ({rounds - rounds // 2} closed, {rounds // 2} reset); "
            f"agent after: {after.get('threads')} threads, {after.get('fds')} descriptors, VmRSS "
            f"{after.get('rss_kb')} kB")


def declared_64mib(run, hold):
    conn = run.conn
    before = run.agent.counts()
    conn.send(b"Content-Length: 67108864\r\n\r\n" + b'{"jsonrpc":"2.0","id":1,"method":"ping","params":"')
    deadline = time.monotonic() + hold
    beats = 0
    while time.monotonic() < deadline:
        try:
            conn.read_body(timeout=deadline - time.monotonic())
            beats += 1  # nothing but heartbeats can come while the body is awaited
        except TimeoutError:
            break
    during = run.agent.counts()
    run.alive("64 MiB declared")
    if beats < int(hold // 5) - 1:
        run.fail("64 MiB declared", f"only {beats} heartbeats in {hold:.0f} s of silence")
    conn.close()
    after = run.recover("64 MiB declared")
    return (f"{hold:.0f} s of silence after the header: {beats} heartbeats still arrived; agent VmRSS "
            f"{before['rss_kb']} kB before, {during['rss_kb']} kB during, {after.get('rss_kb')} kB after")


def unread_pings(run, count, hold):
    conn = run.conn
    frames = b"".join(benchlib.request("ping", 1000 + i) for i in range(count))
    writer = threading.Thread(target=conn.send, args=(frames,))
    writer.start()
    time.sleep(hold)
    during = run.agent.counts()
    run.alive("unread pings")
    t = time.perf_counter()
    for i in range(count):
        msg = conn.read_message(timeout=60)
        if msg != {"id": 1000 + i, "result": "pong", "jsonrpc": "2.0"}:
            run.fail("unread pings", f"answer {i} is {msg}")
            break
    writer.join(60)
    drained = time.perf_counter() - t
    c = run.agent.counts()
    return (f"{count} pings ({len(frames) / 1024:.0f} KiB) unread for {hold:.0f} s: agent {during['threads']} "
            f"threads, VmRSS {during['rss_kb']} kB; then all {count} answers in order in {drained:.2f} s; "
            f"VmRSS {c['rss_kb']} kB")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--procs", type=int, default=2000)
    p.add_argument("--sockets", type=int, default=20000)
    p.add_argument("--hold", type=float, default=10)
    p.add_argument("--pipelined", type=int, default=100)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--pings", type=int, default=10000)
    p.add_argument("--tls", action="store_true", help="TLS with client certificates")
    args = p.parse_args()
    benchlib.check_binary(args.binary)

    tls = benchlib.TLS() if args.tls else None
    root = tempfile.mkdtemp(prefix="opsagent-hostile-")
    server = benchlib.Server(tls)
    agent = None
    try:
        generate_tree(root, args.procs, args.sockets, 1)
        agent = benchlib.Agent(args.binary, server.addr, {"HOST_PROC": root, **(tls.agent_env if tls else {})})
        run = Run(server, agent)
        print(f"agent at the start: {run.base['threads']} threads, {run.base['fds']} descriptors, "
              f"VmRSS {run.base['rss_kb']} kB")
        cases = [
            ("never reads", lambda: never_reads(run, args.hold)),
            ("unread scan answer", lambda: unread_scan(run, args.hold)),
            ("pipelined scans", lambda: pipelined(run, args.pipelined)[0]),
            ("close mid-answer", lambda: close_mid_answer(run, args.rounds)),
            ("64 MiB declared", lambda: declared_64mib(run, max(args.hold, 15))),
            ("unread pings", lambda: unread_pings(run, args.pings, 5)),
        ]
        for name, case in cases:
            t = time.monotonic()
            failed = len(run.failures)
            try:
                figures = case()
            except (OSError, EOFError, TimeoutError, AssertionError, json.JSONDecodeError) as e:
                run.fail(name, f"{type(e).__name__}: {e}")
                figures = "aborted"
                run.recover(name)
            verdict = "OK" if len(run.failures) == failed else "FAIL"
            print(f"{name}: {verdict} ({time.monotonic() - t:.1f} s) {figures}")
        failures = run.failures
    finally:
        status = agent.stop() if agent else None
        server.close()
        shutil.rmtree(root)
        if tls:
            tls.close()

    if status != 0:
        failures.append(f"exit status {status} after SIGTERM")
    other = {}
    for m in agent.messages():
        if not m.startswith(benchlib.USUAL_LINES):
            m = re.sub(r'^\{"time":"[^"]*"', '{"time":...', m)
            other[m] = other.get(m, 0) + 1
    for m, n in sorted(other.items(), key=lambda x: -x[1]):
        print(f"  log: {n} x {m}")
    for f in failures:
        print("FAIL:", f)
    print("hostile server:", "FAIL" if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
