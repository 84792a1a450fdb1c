#!/usr/bin/env python3
"""Hostile agents against `opsconsole serve`: after each case the server must
be alive (a real agent connected all along still answers a ping through the
control socket), each hostile connection must have been cut at its bound with
a log line that says which, and the server's resident size must be back
within a few MiB of where it was before the case.

    bench/hostile_agents.py [CASE ...] [--console build/release/cli/console/opsconsole]
                            [--agent build/release/cli/client/opsagent]

Cases (all by default):
  tasks-100, tasks-2000  100 / 2,000 silent connections to a server run as
                         nobody under `prlimit --nproc=64`
  silent-2000            2,000 connections that never answer system.os_info
  slowloris-200          200 agents that, once identified, send a heartbeat
                         one byte a second
  endless-header         16 connections sending a header line that never ends
  declared-64mib         16 connections declaring a 64 MiB body and sending
                         one byte; then 16 agents answering an operator's call
                         that way
  amplification          one agent with a 1 MiB host name and 1,100
                         heartbeats; one with a 255-byte name and 1,100
                         heartbeats of 60 KiB client ids, watched by a client
                         that asked for heartbeats and never reads
  names-churn            100 agents with 1 MiB host names, ten at a time
  heartbeat-64mib        an agent that sends a 64 MiB heartbeat
  never-reads            an agent that sends requests and never reads while
                         an operator's call to it and to the real agent runs

Loopback only; every case is bounded in time; the processes started here are
ended before the script exits. Exits 1 when a check fails.
"""
import argparse
import asyncio
import json
import os
import socket
import sys
import time

import benchlib
import consolelib
from consolelib import Control, log_summary, mib, say
from swarmlib import frame, compact

HEARTBEAT = b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":%d,"client_id":"%s","load":0}}'
NOBODY = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "prlimit", "--nproc=64", "--")


class Peer:
    """One hostile connection: a non-blocking socket on the asyncio loop."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    @classmethod
    async def connect(cls, addr, rcvbuf=None):
        host, port = addr.rsplit(":", 1)
        sock = socket.socket()
        sock.setblocking(False)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        await asyncio.get_running_loop().sock_connect(sock, (host, int(port)))
        return cls(sock)

    async def send(self, data):
        await asyncio.get_running_loop().sock_sendall(self.sock, data)

    async def read_message(self, timeout=15):
        loop = asyncio.get_running_loop()
        deadline = time.monotonic() + timeout
        while True:
            bodies = consolelib.split_frames(self.buf)
            if bodies:
                # Whatever followed the first frame stays for the next read.
                rest = b"".join(frame(b) for b in bodies[1:])
                self.buf[:0] = rest
                return json.loads(bodies[0])
            data = await asyncio.wait_for(loop.sock_recv(self.sock, 65536), deadline - time.monotonic())
            if not data:
                raise EOFError("closed by the server")
            self.buf += data

    async def identify(self, name):
        """Reads the server's system.os_info request and answers it."""
        msg = await self.read_message()
        assert msg["method"] == "system.os_info", msg
        result = b'{"hostname":%s,"os":"linux","arch":"amd64","cpus":2}' % compact(name)
        await self.send(frame(b'{"id":%s,"result":%s,"jsonrpc":"2.0"}' % (compact(msg["id"]), result)))

    def closed(self):
        """True when the server has ended the connection (what it sent
        before the end is read and dropped)."""
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    return True
        except BlockingIOError:
            return False
        except ConnectionError:
            return True

    def close(self):
        self.sock.close()


async def wait_closed(peers, timeout):
    """Waits until the server has ended every connection or `timeout` passed;
    returns (seconds, how many it ended)."""
    t = time.monotonic()
    while True:
        n = sum(p.closed() for p in peers)
        if n == len(peers) or time.monotonic() - t >= timeout:
            return time.monotonic() - t, n
        await asyncio.sleep(0.25)


class Case:
    """A case's run: the server, the real agent, and what is checked."""

    def __init__(self, server, real_id):
        self.server = server
        self.real_id = real_id
        self.failures = []
        self.notes = []
        self.log_start = len(server.lines())

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)

    def note(self, text):
        self.notes.append(text)

    def new_lines(self):
        return self.server.lines()[self.log_start:]


async def silent(c, n, hold=13):
    peers = [await Peer.connect(c.server.addr) for _ in range(n)]
    await asyncio.sleep(1)
    during = c.server.figures()
    c.note(f"{n} silent connections: server {during['threads']} threads, VmRSS {mib(during['rss_kb'])}")
    seconds, cut = await wait_closed(peers, hold)
    c.note(f"{cut} of {n} cut after {seconds + 1:.1f} s")
    c.check(cut == n, f"{n - cut} connections still open after {hold + 1} s")
    for p in peers:
        p.close()


async def feed_until_cut(peers, piece, pause, seconds):
    """Sends piece(r) to every peer in round r = 0, 1, ..., one round each
    `pause` seconds, until the server has cut them all, `seconds` have
    passed or piece(r) is empty. Returns (rounds, bytes each took, seconds)."""
    taken = [0] * len(peers)
    t = time.monotonic()
    r = 0
    while time.monotonic() - t < seconds and piece(r):
        for i, p in enumerate(peers):
            try:
                taken[i] += p.sock.send(piece(r))
            except OSError:  # full, or cut
                pass
        r += 1
        if sum(p.closed() for p in peers) == len(peers):
            break
        await asyncio.sleep(pause)
    return r, taken, time.monotonic() - t


async def slowloris(c, n=200, hold=45):
    peers = []
    for i in range(n):
        p = await Peer.connect(c.server.addr)
        await p.identify("slow-%d" % i)
        peers.append(p)
    beat = frame(HEARTBEAT % (int(time.time()), b"cli-client-1"))
    sent, _, seconds = await feed_until_cut(peers, lambda r: beat[r:r + 1], 1, hold)
    cut = sum(p.closed() for p in peers)
    c.note(f"{n} identified agents sent {sent} bytes of a heartbeat, one a second; {cut} cut after {seconds:.0f} s")
    c.check(cut == n, f"{n - cut} slow agents still connected")
    for p in peers:
        p.close()


async def endless_header(c, n=16, seconds=10):
    peers = [await Peer.connect(c.server.addr) for _ in range(n)]
    chunk = b"X-Padding: " + b"x" * 65536
    _, taken, seconds = await feed_until_cut(peers, lambda r: chunk, 0.01, seconds)
    cut = sum(p.closed() for p in peers)
    c.note(f"{n} connections: {cut} cut after {seconds:.2f} s; the kernel took "
           f"{min(taken) / 1024:.0f} to {max(taken) / 1024:.0f} KiB of each")
    c.check(cut == n, f"{n - cut} endless headers still open")
    for p in peers:
        p.close()


async def declared(c, n=16):
    # Before anything asked for it: refused at the header.
    peers = [await Peer.connect(c.server.addr) for _ in range(n)]
    for p in peers:
        await p.send(b"Content-Length: 67108864\r\n\r\n{")
    seconds, cut = await wait_closed(peers, 5)
    c.note(f"{n} unasked 64 MiB bodies: {cut} cut in {seconds:.2f} s")
    c.check(cut == n, f"{n - cut} unasked declared bodies still open")
    for p in peers:
        p.close()
    # As the answer to an operator's call: let in, then cut by the frame deadline.
    peers = []
    for i in range(n):
        p = await Peer.connect(c.server.addr)
        await p.identify("declare-%d" % i)
        peers.append(p)
    ctl = await Control(c.server.sock).connect()
    call = asyncio.ensure_future(ctl.fan_out({"targets": {"hosts": ["declare-*"]}, "method": "ping",
                                              "timeout_ms": 60000}))
    for p in peers:
        msg = await p.read_message()
        await p.send(b"Content-Length: 67108864\r\n\r\n" + b'{"id":%d' % msg["id"])
    t = time.monotonic()
    seconds, cut = await wait_closed(peers, 40)
    out = await asyncio.wait_for(call, 30)
    ctl.close()
    peak = c.server.figures()["hwm_kb"]
    c.note(f"{n} agents answering a call with a declared 64 MiB body: {cut} cut after {seconds:.1f} s; "
           f"the call: {out['response'].get('result', out['response'])} after {out['end_s']:.1f} s; "
           f"peak so far {mib(peak)}")
    c.check(cut == n, f"{n - cut} asked declared bodies still open")
    c.check(out["response"].get("result", {}).get("disconnected") == n, "the call did not count them disconnected")
    for p in peers:
        p.close()


async def amplification(c):
    # A 1 MiB host name: the answer itself is over the bound for what was not asked by an operator.
    p = await Peer.connect(c.server.addr)
    try:
        await p.identify("h" * (1 << 20))
        for i in range(1100):
            await p.send(frame(HEARTBEAT % (int(time.time()), b"cli-client-1")))
    except (EOFError, OSError) as e:
        c.note(f"1 MiB host name: the server ended it while it sent ({type(e).__name__})")
    _, cut = await wait_closed([p], 5)
    c.check(cut == 1, "the agent with a 1 MiB name is still connected")
    p.close()
    # The longest name allowed, heartbeats of 60 KiB client ids, and a watcher that never reads.
    watcher = await Control(c.server.sock).connect()
    await watcher.send("events.watch", {"heartbeats": True})
    p = await Peer.connect(c.server.addr)
    await p.identify("a" * 255)
    client_id = b"c" * (60 * 1024)
    sent = 0
    for i in range(1100):
        await p.send(frame(HEARTBEAT % (int(time.time()), client_id)))
        sent += len(client_id)
    await asyncio.sleep(1)
    f = c.server.figures()
    c.note(f"255-byte name, 1,100 heartbeats of 60 KiB client ids ({sent / 2**20:.0f} MiB sent), a "
           f"watcher that never reads: server VmRSS {mib(f['rss_kb'])}, peak {mib(f['hwm_kb'])}")
    c.check(not p.closed(), "the agent with long heartbeats was cut (they are to be reported, not fatal)")
    p.close()
    watcher.close()


async def names_churn(c, n=100, batch=10):
    refused = 0
    for start in range(0, n, batch):
        peers = [await Peer.connect(c.server.addr) for _ in range(batch)]
        for p in peers:
            try:
                await p.identify("n" * (1 << 20))
            except (EOFError, OSError):
                pass
        _, cut = await wait_closed(peers, 5)
        refused += cut
        for p in peers:
            p.close()
    c.note(f"{n} agents with 1 MiB names, {batch} at a time: {refused} refused")
    c.check(refused == n, f"{n - refused} agents with 1 MiB names were let in")


async def heartbeat_64mib(c):
    p = await Peer.connect(c.server.addr)
    await p.identify("big-heartbeat")
    body = b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1,"client_id":"' + \
        b"x" * (64 * 2**20 - 100)
    body += b'","load":0}}'
    sent = 0
    data = frame(body)
    try:
        view = memoryview(data)
        while sent < len(data):
            piece = view[sent:sent + (1 << 20)]
            await asyncio.wait_for(asyncio.get_running_loop().sock_sendall(p.sock, piece), 10)
            sent += len(piece)
    except (OSError, asyncio.TimeoutError) as e:
        c.note(f"the server ended it after {sent / 2**20:.1f} MiB had gone ({type(e).__name__})")
    _, cut = await wait_closed([p], 5)
    c.check(cut == 1, "the agent with a 64 MiB heartbeat is still connected")
    p.close()


async def never_reads(c, deadline_ms=5000):
    """Twice: an operator's call to the agent and to the real agent starts;
    the agent takes its request and from then on sends requests and never
    reads, fast (its answers pile up past the server's bound) or slowly (the
    call's deadline comes first)."""
    for label, batch, pause in (("fast", 1000, 0), ("slow", 20, 0.1)):
        p = await Peer.connect(c.server.addr, rcvbuf=4096)
        await p.identify("never-reads-" + label)
        ctl = await Control(c.server.sock).connect()
        agents = (await ctl.call("agents.list"))["result"]["agents"]
        ids = [a["id"] for a in agents if a["hostname"] == "never-reads-" + label]
        call = asyncio.ensure_future(ctl.fan_out({"targets": {"ids": ids + [c.real_id]}, "method": "ping",
                                                  "timeout_ms": deadline_ms}))
        await p.read_message()  # its ping, never answered
        flood = frame(b'{"jsonrpc":"2.0","id":1,"method":"no.such.method"}') * batch
        sent = 0
        t = time.monotonic()
        while not call.done() and time.monotonic() - t < deadline_ms / 1000 + 10:
            try:
                sent += p.sock.send(flood)
            except BlockingIOError:
                pass
            except OSError:
                break
            await asyncio.sleep(pause or 0.001)
        out = await asyncio.wait_for(call, deadline_ms / 1000 + 10)
        ctl.close()
        cut = p.closed()
        got = out["response"].get("result", out["response"])
        c.note(f"{label} ({batch} requests every {pause or 0.001} s): the call to it and to the real agent "
               f"ended after {out['end_s']:.2f} s (deadline {deadline_ms / 1000:.0f} s): {got}; it had sent "
               f"{sent / 2**20:.2f} MiB of requests; cut by the server: {cut}")
        c.check(out["end_s"] <= deadline_ms / 1000 + 1, f"{label}: the call outlived its deadline")
        c.check(isinstance(got, dict) and got.get("answered") == 1, f"{label}: the real agent's answer did not come")
        if label == "fast":
            c.check(cut, "the agent that never reads is still connected")
        p.close()


CASES = {
    "tasks-100": (True, lambda c: silent(c, 100)),
    "tasks-2000": (True, lambda c: silent(c, 2000)),
    "silent-2000": (False, lambda c: silent(c, 2000)),
    "slowloris-200": (False, slowloris),
    "endless-header": (False, endless_header),
    "declared-64mib": (False, declared),
    "amplification": (False, amplification),
    "names-churn": (False, names_churn),
    "heartbeat-64mib": (False, heartbeat_64mib),
    "never-reads": (False, never_reads),
}


async def run_case(name, body, server, real_id, timeout=180):
    c = Case(server, real_id)
    await asyncio.sleep(1)
    before = server.figures()
    consolelib.reset_peak(server.pid)
    t = time.monotonic()
    try:
        await asyncio.wait_for(body(c), timeout)
    except (OSError, EOFError, AssertionError, asyncio.TimeoutError, json.JSONDecodeError) as e:
        c.check(False, f"{type(e).__name__}: {e}")
    elapsed = time.monotonic() - t
    c.check(server.alive(), "the server is not running")
    if server.alive():
        ctl = await Control(server.sock).connect()
        for _ in range(100):  # until only the real agent is left
            if (await ctl.call("server.info"))["result"]["agents"] <= 1:
                break
            await asyncio.sleep(0.1)
        ping = await ctl.fan_out({"targets": {"ids": [real_id]}, "method": "ping", "timeout_ms": 5000})
        ctl.close()
        c.check(ping["counts"] == {"result": 1}, f"the real agent's ping: {ping['response']}")
        await asyncio.sleep(2)  # what a departure frees goes back to the system
        after = server.figures()
        peak = after["hwm_kb"]
        c.check(after["threads"] == before["threads"], f"threads {before['threads']} -> {after['threads']}")
        c.check(after["rss_kb"] - before["rss_kb"] <= 4096,
                f"VmRSS {mib(before['rss_kb'])} before, {mib(after['rss_kb'])} after")
        memory = (f"VmRSS before {mib(before['rss_kb'])}, peak {mib(peak)}, after {mib(after['rss_kb'])}; "
                  f"{after['threads']} threads")
    else:
        memory = "no figures: the server is gone"
    verdict = "FAIL" if c.failures else "OK"
    say(f"{name}: {verdict} ({elapsed:.1f} s) {memory}")
    for n in c.notes:
        say(f"  {n}")
    for line, count in log_summary(c.new_lines()):
        say(f"  log: {count} x {line[:300]}")
    for f in c.failures:
        say(f"  FAIL: {f}")
    return [f"{name}: {f}" for f in c.failures]


async def run_group(names, unprivileged, args):
    wrap = NOBODY if unprivileged else ()
    server = consolelib.Server(args.console, wrap=wrap)
    agent = None
    failures = []
    try:
        who = "as nobody under prlimit --nproc=64" if unprivileged else "as root"
        say(f"server pid {server.pid} {who} on {server.addr}")
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testdata", "proc")
        agent = benchlib.Agent(args.agent, server.addr, {"HOST_PROC": fixture})
        await consolelib.wait_agents(server.sock, 1, 15)
        ctl = await Control(server.sock).connect()
        real_id = (await ctl.call("agents.list"))["result"]["agents"][0]["id"]
        ctl.close()
        for name in names:
            failures += await run_case(name, CASES[name][1], server, real_id)
        if not agent.alive():
            failures.append(f"the real agent ended (status {agent.proc.returncode})")
        lost = [m for m in agent.messages() if m.startswith("Disconnected from server")]
        if lost:
            failures.append(f"the real agent lost its connection {len(lost)} times")
    finally:
        if agent:
            agent.stop()
        status = server.stop()
        if status != 0:
            failures.append(f"server exit status {status} after SIGTERM")
        server.remove()
    return failures


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("cases", nargs="*", choices=[[]] + sorted(CASES), default=[])
    p.add_argument("--console", default=consolelib.DEFAULT_CONSOLE)
    p.add_argument("--agent", default=benchlib.DEFAULT_BINARY)
    args = p.parse_args()
    consolelib.check_console(args.console)
    benchlib.check_binary(args.agent)
    names = args.cases or list(CASES)
    say(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    failures = []
    for unprivileged in (True, False):
        group = [n for n in names if CASES[n][0] == unprivileged]
        if group:
            failures += asyncio.run(run_group(group, unprivileged, args))
    for f in failures:
        say("FAIL:", f)
    say("hostile agents:", "FAIL" if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
