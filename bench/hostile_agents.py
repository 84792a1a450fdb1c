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

Against a server that requires client certificates (its real agent connected
over TLS with one):
  stalled-hellos         2,000 connections that send 40 bytes of a TLS
                         ClientHello and nothing more, each dialled again as
                         soon as the server cuts it: the server's VmRSS per
                         stalled connection, and whether a second certified
                         agent gets in meanwhile (and how soon)
  stalled-hellos-cap50   the same with 60 stalled connections and the server
                         at -max-agents 50
  stalled-hellos-cap50-3000  the same with 3,000 (more than the server holds
                         not yet identified at -max-agents 50)
  stalled-handshakes     2,000 connections that send a whole ClientHello and
                         stall once the server has answered it
  handshake-flood        two `openssl s_time -new` clients without a
                         certificate for 10 s: the server's log lines a second

Loopback only; every case is bounded in time; the processes started here are
ended before the script exits. Exits 1 when a check fails.
"""
import argparse
import asyncio
import json
import os
import re
import socket
import ssl
import subprocess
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


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testdata", "proc")


class Case:
    """A case's run: the server, the real agent, and what is checked."""

    def __init__(self, server, real_id, args=None, tls=None):
        self.server = server
        self.real_id = real_id
        self.agent_binary = args.agent if args else None
        self.tls = tls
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


def client_hello():
    """The first TLS record a client sends (its ClientHello), as bytes."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="opsconsole")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def log_rate(c, since):
    """The most log lines the server wrote within one second (by their time
    stamps) after the wall clock time `since`, and how many in all."""
    stamps = {}
    for line in c.server.text().splitlines()[c.log_start:]:
        if line[:4].isdigit() and line[19:20] == " ":
            stamp = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
            if stamp >= int(since):
                stamps[stamp] = stamps.get(stamp, 0) + 1
    return max(stamps.values(), default=0), sum(stamps.values())


async def stalled_hellos(c, n, hold=25, whole=False):
    """`n` connections that each send 40 bytes of a ClientHello (or all of
    it: the server then answers and waits for the client's next flight) and
    stall, kept at `n` (one cut is dialled again), while a second certified
    agent dials in."""
    hello = client_hello() if whole else client_hello()[:40]
    peers = []
    redialled = 0

    async def dial():
        p = await Peer.connect(c.server.addr)
        try:
            await p.send(hello)
        except OSError:
            pass  # refused at once: dialled again below
        return p

    base = c.server.figures()
    peers = [await dial() for _ in range(n)]
    await asyncio.sleep(2)
    held = c.server.figures()
    open_now = sum(not p.closed() for p in peers)
    per_kb = (held["rss_kb"] - base["rss_kb"]) / max(1, open_now)
    what = "whole ClientHellos" if whole else "stalled hellos"
    c.note(f"{n} {what}, {open_now} of them open 2 s later: server VmRSS {mib(base['rss_kb'])} -> "
           f"{mib(held['rss_kb'])}, {per_kb:.1f} KiB per open stalled connection")
    started = time.monotonic()
    agent = benchlib.Agent(c.agent_binary, c.server.addr, {"HOST_PROC": FIXTURE, **c.tls.agent_env})
    got_in = None
    try:
        while time.monotonic() - started < hold:
            for i, p in enumerate(peers):
                if p.closed():
                    p.close()
                    peers[i] = await dial()
                    redialled += 1
            if got_in is None:
                info = await consolelib.server_info(c.server.sock)
                if info["agents"] >= 2:
                    got_in = time.monotonic() - started
            await asyncio.sleep(0.2)
    finally:
        lines = [m for m in agent.messages() if "Failed to connect" in m]
        agent.stop()
        for p in peers:
            p.close()
    peak = c.server.figures()["hwm_kb"]
    seen = "got in after %.2f s" % got_in if got_in is not None else f"did not get in within {hold} s"
    c.note(f"a certified agent dialling meanwhile {seen} ({len(lines)} failed dials"
           + (f", e.g. {lines[0][:160]}" if lines else "") + f"); stalled connections dialled again: {redialled}; "
           f"peak VmRSS {mib(peak)}")
    c.check(got_in is not None, "the certified agent did not get in")


async def handshake_flood(c, seconds=10, clients=2):
    """Clients without a certificate making new TLS handshakes as fast as
    they can: each is refused by the server."""
    since = time.time()
    procs = [subprocess.Popen(["openssl", "s_time", "-connect", c.server.addr, "-new", "-time", str(seconds)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
             for _ in range(clients)]
    outs = [(await asyncio.get_running_loop().run_in_executor(None, p.communicate))[0] for p in procs]
    await asyncio.sleep(2)  # the last summary
    most, total = log_rate(c, since)
    made = 0
    for out in outs:
        m = re.search(rb"(\d+) connections in [\d.]+s", out)
        made += int(m.group(1)) if m else 0
    c.note(f"{clients} openssl s_time clients for {seconds} s ({made} handshakes counted by them): "
           f"{total} log lines, at most {most} in one second")
    c.check(most <= 5, f"{most} log lines in one second")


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


# Each case's server: as nobody under prlimit, as root, with mutual TLS, and
# with mutual TLS at -max-agents 50.
GROUPS = ("nobody", "root", "tls", "tls-cap50")

CASES = {
    "tasks-100": ("nobody", lambda c: silent(c, 100)),
    "tasks-2000": ("nobody", lambda c: silent(c, 2000)),
    "silent-2000": ("root", lambda c: silent(c, 2000)),
    "slowloris-200": ("root", slowloris),
    "endless-header": ("root", endless_header),
    "declared-64mib": ("root", declared),
    "amplification": ("root", amplification),
    "names-churn": ("root", names_churn),
    "heartbeat-64mib": ("root", heartbeat_64mib),
    "never-reads": ("root", never_reads),
    "stalled-hellos": ("tls", lambda c: stalled_hellos(c, 2000)),
    "stalled-hellos-cap50": ("tls-cap50", lambda c: stalled_hellos(c, 60)),
    "stalled-hellos-cap50-3000": ("tls-cap50", lambda c: stalled_hellos(c, 3000)),
    "stalled-handshakes": ("tls", lambda c: stalled_hellos(c, 2000, whole=True)),
    "handshake-flood": ("tls", handshake_flood),
}


async def run_case(name, body, server, real_id, args, tls, timeout=180):
    c = Case(server, real_id, args, tls)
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


async def run_group(names, group, args):
    wrap = NOBODY if group == "nobody" else ()
    tls = benchlib.TLS() if group.startswith("tls") else None
    extra = ("-max-agents", "50") if group == "tls-cap50" else ()
    server = consolelib.Server(args.console, tls=tls, mutual=True, wrap=wrap, extra=extra)
    agent = None
    failures = []
    try:
        who = {"nobody": "as nobody under prlimit --nproc=64", "root": "as root",
               "tls": "with mutual TLS", "tls-cap50": "with mutual TLS, -max-agents 50"}[group]
        say(f"server pid {server.pid} {who} on {server.addr}")
        agent = benchlib.Agent(args.agent, server.addr, {"HOST_PROC": FIXTURE, **(tls.agent_env if tls else {})})
        await consolelib.wait_agents(server.sock, 1, 15)
        ctl = await Control(server.sock).connect()
        real_id = (await ctl.call("agents.list"))["result"]["agents"][0]["id"]
        ctl.close()
        for name in names:
            failures += await run_case(name, CASES[name][1], server, real_id, args, tls)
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
        if tls:
            tls.close()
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
    for group in GROUPS:
        chosen = [n for n in names if CASES[n][0] == group]
        if chosen:
            failures += asyncio.run(run_group(chosen, group, args))
    for f in failures:
        say("FAIL:", f)
    say("hostile agents:", "FAIL" if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
