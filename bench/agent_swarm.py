#!/usr/bin/env python3
"""A swarm of simulated agents against `opsconsole serve` (see swarmlib.py
for what the agents say), and what the server costs and does with them.

    bench/agent_swarm.py MODE [--agents N] [--workers 2] [--rounds R] [--tls [--mutual]]
                              [--console build/release/cli/console/opsconsole]
                              [--control SOCK --pid PID]   (a server already running)

Modes:
  hold    hold N agents (default 10,000): the server's threads, resident and
          private memory idle and with N, its CPU over --window seconds of
          heartbeats, and after every agent left
  long    hold N (default 50,000) for --window seconds (default 300),
          sampled every --sample seconds
  storm   N agents dial at once a server started for the round; the time
          until server.info counts all of them identified (--rounds times)
  ping    agents.call ping to every agent (--rounds times), then the floor:
          this script takes the same agents' connections in the server's
          place and pings them all at once
  scan    agents.call process.scan to every agent answering --scan-bytes
          (default 2,000 agents, 100 KiB): time, the server's peak resident
          size against its idle size; --rate B reads the answers at B bytes
          a second
  faults  agents.call ping to N agents of which 1 % answer with an error,
          1 % never answer and 1 % close half-way through their answer
  fair    (default 1,000 agents answering --scan-bytes) a caller A scans
          every agent and then, by --slow, never reads, reads 512 KiB every
          10 s, or vanishes (closes after 3 s) (default: each in turn);
          meanwhile a caller B pings every agent every 5 s for --window
          seconds (default 40) with a 10 s deadline: B's times and
          time-outs, the oldest heartbeat the server has of any agent, when
          A was cut, the server's peak over its idle size
  fanout  (default 500 agents) two callers at once send a process.scan
          whose params are --request-bytes (default 1,040,000: the largest
          a control frame carries) to every agent: the server's peak over
          its idle size, the time to both summaries and their counts

The server is started here (`opsconsole serve -listen 127.0.0.1:0 -control
TMP/sock`; with more agents than the descriptor limit allows, under `prlimit
--nofile=N+2048`), or the one given by --control and --pid is used. Loopback
only; every process started here is ended before the script exits.
"""
import argparse
import asyncio
import os
import resource
import select
import socket
import sys
import time

import benchlib
import consolelib
from consolelib import Control, log_summary, mib, say, spread
from swarmlib import Swarm, raise_descriptor_limit

SCAN_PARAMS = {"rule": {"cmd_line_rules": [{}]}}  # every process


def figures_line(f, idle=None, agents=0):
    line = f"{f['threads']} threads, VmRSS {mib(f['rss_kb'])}, private {mib(f['private_kb'])}"
    if idle and agents:
        line += (f" ({(f['rss_kb'] - idle['rss_kb']) * 1024 / agents:.0f} B resident, "
                 f"{(f['private_kb'] - idle['private_kb']) * 1024 / agents:.0f} B private per agent over idle)")
    return line


class Bench:
    def __init__(self, args):
        self.args = args
        self.tls = benchlib.TLS() if args.tls else None
        self.server = None
        self.swarm = None

    def start_server(self):
        a = self.args
        if a.control:
            self.server = consolelib.Running(a.control, a.pid)
            return
        nofile = None
        note = ""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if a.agents + 1024 > hard:
            if raise_descriptor_limit(a.agents + 2048) >= a.agents + 2048:
                nofile = a.agents + 2048
                note = f" under prlimit --nofile={nofile}:{nofile}"
            else:
                note = (f"; the hard descriptor limit {hard} cannot be raised here (no CAP_SYS_RESOURCE), "
                        f"so the server takes -max-agents {hard - 128}")
        self.server = consolelib.Server(a.console, self.tls, a.mutual, nofile=nofile)
        say(f"server pid {self.server.pid} on {self.server.addr}{' (TLS' + (', mutual)' if a.mutual else ')') if self.tls else ''}{note}")

    def tls_for_agents(self):
        if not self.tls:
            return None
        d = self.tls.dir
        t = {"ca": os.path.join(d, "ca.pem")}
        if self.args.mutual:
            t.update(cert=os.path.join(d, "client.pem"), key=os.path.join(d, "client-key.pem"))
        return t

    async def start_swarm(self, faults=False):
        a = self.args
        self.swarm = Swarm(a.agents, a.workers, a.scan_bytes, faults)
        await self.swarm.start()

    async def connect_all(self, timeout=120):
        """Dials every agent at once and waits until the server counts them."""
        addr = self.server.addr or (await consolelib.server_info(self.server.sock))["listen"]
        t = time.monotonic()
        dial = asyncio.ensure_future(self.swarm.dial(addr, self.tls_for_agents()))
        seconds, n = await consolelib.wait_agents(self.server.sock, self.args.agents, timeout)
        d = await dial
        return seconds, n, d, time.monotonic() - t

    async def finish(self, keep_tls=False):
        """Stops the swarm and the server (with a summary of its log)."""
        if self.swarm:
            await self.swarm.stop()
            self.swarm = None
        if self.server:
            status = self.server.stop()
            if status not in (0, None):
                say(f"server exit status {status}")
            for line, count in log_summary(self.server.lines()):
                say(f"  server log: {count} x {line}")
            self.server.remove()
            self.server = None
        if self.tls and not keep_tls:
            self.tls.close()
            self.tls = None


async def hold(b, long=False):
    a = b.args
    b.start_server()
    await b.start_swarm()
    await asyncio.sleep(1)
    idle = b.server.figures()
    say("idle:", figures_line(idle))
    seconds, n, d, _ = await b.connect_all(timeout=a.timeout)
    say(f"{n} of {a.agents} agents identified in {seconds:.2f} s ({d['dialled']} dialled)")
    await asyncio.sleep(a.settle)
    f0 = b.server.figures()
    say(f"holding {n}:", figures_line(f0, idle, n))
    samples = max(1, int(a.window // a.sample)) if long else 1
    step = a.window / samples
    for i in range(samples):
        c0, t0 = b.server.figures()["cpu_s"], time.monotonic()
        s0 = await b.swarm.status()
        await asyncio.sleep(step)
        f, t1 = b.server.figures(), time.monotonic()
        s1 = await b.swarm.status()
        info = await consolelib.server_info(b.server.sock)
        beats = s1["heartbeats"] - s0["heartbeats"]
        say(f"{'at ' + format(t1 - t0 + i * step, '.0f') + ' s: ' if long else ''}"
            f"server CPU {100 * (f['cpu_s'] - c0) / (t1 - t0):.2f} % of one core over {t1 - t0:.0f} s "
            f"({beats / (t1 - t0):.0f} heartbeats/s); {info['agents']} agents; " + figures_line(f, idle, n))
    st = await b.swarm.status()
    say(f"swarm: {st['open']} open, lost {st['lost'] or 'none'}, dial errors {st['dial_errors'] or 'none'}, "
        f"redials {st['redials']}, worker CPU {st['cpu_seconds']:.1f} s")
    await b.swarm.close()
    seconds, left = await wait_empty(b.server.sock)
    await asyncio.sleep(2)
    say(f"all gone ({left} left after {seconds:.1f} s):", figures_line(b.server.figures()))


async def wait_empty(sock, timeout=60):
    t = time.monotonic()
    while True:
        n = (await consolelib.server_info(sock))["agents"]
        if n == 0 or time.monotonic() - t > timeout:
            return time.monotonic() - t, n
        await asyncio.sleep(0.1)


async def storm(b):
    a = b.args
    times = []
    for r in range(a.rounds):
        b.start_server()
        await b.start_swarm()
        await asyncio.sleep(1)
        idle = b.server.figures()
        cpu = idle["cpu_s"]
        overflows = consolelib.listen_overflows()
        seconds, n, d, _ = await b.connect_all(timeout=a.timeout)
        f = b.server.figures()
        overflows = consolelib.listen_overflows() - overflows
        st = await b.swarm.status()
        times.append(seconds if n == a.agents else None)
        say(f"round {r + 1}: {n} of {a.agents} identified in {seconds:.2f} s (the swarm's first dials took "
            f"{d['dial_seconds']:.2f} s; dial errors {st['dial_errors'] or 'none'}, redials {st['redials']}; "
            f"{overflows} connections dropped by the kernel on a full accept queue); server CPU "
            f"{f['cpu_s'] - cpu:.2f} s, " + figures_line(f, idle, n))
        await b.finish(keep_tls=True)
    say(f"storm of {a.agents}: all identified in {spread(times)} s")


async def ping(b):
    a = b.args
    b.start_server()
    await b.start_swarm()
    seconds, n, _, _ = await b.connect_all(timeout=a.timeout)
    say(f"{n} agents identified in {seconds:.2f} s")
    await asyncio.sleep(a.settle)
    ends = []
    for r in range(a.rounds):
        cpu = await cpu_split(b)
        c = await Control(b.server.sock).connect()
        out = await c.fan_out({"targets": {"all": True}, "method": "ping", "timeout_ms": a.timeout_ms})
        c.close()
        cpu = [x - y for x, y in zip(await cpu_split(b), cpu)]
        ends.append(out["end_s"])
        say(f"round {r + 1}: first answer {out['first_s'] or 0:.3f} s, last {out['last_s'] or 0:.3f} s, summary "
            f"{out['end_s']:.3f} s; answers {out['counts']}; {out['response'].get('result', out['response'])}; "
            f"CPU s server {cpu[0]:.2f}, agents {cpu[1]:.2f}, caller {cpu[2]:.2f}")
        await asyncio.sleep(1)
    await b.swarm.close()
    floor = Floor()
    accepting = asyncio.ensure_future(asyncio.to_thread(floor.accept, a.agents, a.timeout))
    await b.swarm.dial(floor.addr)
    await accepting
    times = []
    for r in range(a.rounds):
        times.append(await asyncio.to_thread(floor.ping, r + 1))
        await asyncio.sleep(1)
    floor.close()
    say(f"floor (this script holds the {len(floor.conns)} agents' connections itself and pings them): " +
        ", ".join("none" if x is None else f"{x:.3f} s" for x in times))
    ratio = f"; ratio of medians {median(ends) / median(times):.2f}x" if median(times) else ""
    say(f"ping over {n}: summary in {spread(ends, '{:.3f}')} s; floor {spread(times, '{:.3f}')} s{ratio}")


class Floor:
    """The floor of a fan-out: this script holds the agents' connections in
    place of the server (its own listener, one process, as the server) and
    pings them all at once, with epoll and no decoding beyond finding each
    answer's frame."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.conns = []
        self.poll = select.epoll()
        self.bufs = {}

    def accept(self, n, timeout):
        self.listener.settimeout(timeout)
        while len(self.conns) < n:
            s, _ = self.listener.accept()
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns.append(s)
            self.bufs[s.fileno()] = (s, bytearray())
            self.poll.register(s.fileno(), select.EPOLLIN)

    def ping(self, rid, timeout=60):
        """Seconds until every agent answered, or None."""
        req = benchlib.request("ping", rid)
        want = b'{"id":%d,"result":"pong"' % rid
        waiting = set(self.bufs)
        t = time.perf_counter()
        for s in self.conns:
            s.send(req)
        while waiting:
            left = timeout - (time.perf_counter() - t)
            if left <= 0:
                return None
            for fd, _ in self.poll.poll(left):
                s, buf = self.bufs[fd]
                buf += s.recv(65536)
                for body in consolelib.split_frames(buf):
                    if body.startswith(want):
                        waiting.discard(fd)
        return time.perf_counter() - t

    def close(self):
        for s in self.conns:
            s.close()
        self.poll.close()
        self.listener.close()


async def cpu_split(b):
    """CPU seconds so far of the server, the swarm's workers and this script."""
    return [b.server.figures()["cpu_s"], (await b.swarm.status())["cpu_seconds"], sum(os.times()[:2])]


def median(values):
    v = sorted(x for x in values if x is not None)
    return v[len(v) // 2] if v else None


async def scan(b):
    a = b.args
    b.start_server()
    await b.start_swarm()
    await asyncio.sleep(1)
    idle0 = b.server.figures()
    seconds, n, _, _ = await b.connect_all(timeout=a.timeout)
    await asyncio.sleep(a.settle)
    idle = b.server.figures()
    st = await b.swarm.status()
    say(f"{n} agents identified in {seconds:.2f} s, each answering {a.scan_bytes} bytes "
        f"({st['scan_procs']} processes); server with no agent: {figures_line(idle0)}; idle with them: "
        f"{figures_line(idle)}")
    ends = []
    for r in range(a.rounds):
        consolelib.reset_peak(b.server.pid)
        cpu = await cpu_split(b)
        c = await Control(b.server.sock).connect()
        out = await c.fan_out({"targets": {"all": True}, "method": "process.scan", "params": SCAN_PARAMS,
                               "timeout_ms": a.timeout_ms}, rate=a.rate, check_every=50)
        c.close()
        cpu = [x - y for x, y in zip(await cpu_split(b), cpu)]
        await asyncio.sleep(2)
        f = b.server.figures()
        ends.append(out["end_s"] if "result" in out["response"] else None)
        say(f"round {r + 1}: last answer {out['last_s'] or 0:.2f} s, end {out['end_s']:.2f} s; answers "
            f"{out['counts']} ({out['received'] / 2**20:.1f} MiB read); {out['response'].get('result', out['response'])}; "
            f"bad {len(out['bad'])}; CPU s "
            f"server {cpu[0]:.2f}, agents {cpu[1]:.2f}, caller {cpu[2]:.2f}; server peak {mib(f['hwm_kb'])} = idle + "
            f"{mib(f['hwm_kb'] - idle['rss_kb'])}; 2 s after: {figures_line(f)}; alive {b.server.alive()}")
        info = await consolelib.server_info(b.server.sock)
        if info["agents"] != n:
            say(f"  the server now holds {info['agents']} agents")
    say(f"scan over {n} x {a.scan_bytes} bytes{' read at ' + str(a.rate) + ' B/s' if a.rate else ''}: "
        f"end in {spread(ends)} s")


async def faults(b):
    a = b.args
    b.start_server()
    await b.start_swarm(faults=True)
    seconds, n, _, _ = await b.connect_all(timeout=a.timeout)
    await asyncio.sleep(a.settle)
    want = {"errors": len([i for i in range(a.agents) if i % 100 == 0]),
            "timed_out": len([i for i in range(a.agents) if i % 100 == 1]),
            "disconnected": len([i for i in range(a.agents) if i % 100 == 2])}
    want["answered"] = n - sum(want.values())
    c = await Control(b.server.sock).connect()
    out = await c.fan_out({"targets": {"all": True}, "method": "ping", "timeout_ms": a.timeout_ms})
    c.close()
    got = out["response"].get("result", {})
    exact = all(got.get(k) == v for k, v in want.items()) and got.get("targeted") == n
    say(f"{n} agents: summary {got} after {out['end_s']:.3f} s (deadline {a.timeout_ms / 1000:.1f} s); "
        f"answers {out['counts']}; expected {want}: {'EXACT' if exact else 'MISMATCH'}")
    return exact


async def read_slowly(c, slow, stop):
    """Caller A's side: reads nothing, 512 KiB every 10 s, or closes after
    3 s; returns when told to stop or when the server cut it."""
    loop = asyncio.get_running_loop()
    if slow == "vanish":
        await asyncio.sleep(3)
        c.close()
        return "closed by the caller after 3 s"
    t = time.monotonic()
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 10)
            break
        except asyncio.TimeoutError:
            pass
        got = 0
        while slow == "trickle" and got < 512 * 1024:
            data = await loop.sock_recv(c.sock, 512 * 1024 - got)
            if not data:
                return f"read to the end of what the server sent it before it cut it, {time.monotonic() - t:.1f} s in"
            got += len(data)
    return "connected to the end, or cut with unread bytes still in its socket"


def cut_after(server, since):
    """Seconds from `since` (wall clock) to the server's first line that
    drops a control connection after it, and the line; None when none."""
    for line in server.text().splitlines():
        if "control connection dropped" in line and line[:4].isdigit():
            at = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
            if at >= int(since):
                return at - since, line[20:]
    return None
async def oldest_heartbeat(sock):
    """Seconds since the oldest of the agents' last heartbeats, as the
    server records them (whole seconds), and the agents without one."""
    c = await Control(sock).connect()
    try:
        agents = (await c.call("agents.list"))["result"]["agents"]
    finally:
        c.close()
    now = time.time()
    beats = [a["last_heartbeat"]["received_at"] for a in agents if a.get("last_heartbeat")]
    return (now - min(beats) if beats else None), len(agents) - len(beats)


async def fair(b):
    a = b.args
    b.start_server()
    await b.start_swarm()
    await asyncio.sleep(1)
    idle0 = b.server.figures()
    seconds, n, _, _ = await b.connect_all(timeout=a.timeout)
    say(f"{n} agents identified in {seconds:.2f} s, each answering process.scan with {a.scan_bytes} bytes")
    await asyncio.sleep(a.settle)
    worst = []
    for slow in (a.slow or ["never", "trickle", "vanish"]):
        idle = b.server.figures()
        consolelib.reset_peak(b.server.pid)
        ca = await Control(b.server.sock).connect()
        called = time.time()
        await ca.send("agents.call", {"targets": {"all": True}, "method": "process.scan", "params": SCAN_PARAMS,
                                      "timeout_ms": a.timeout_ms})
        stop = asyncio.Event()
        reader = asyncio.ensure_future(read_slowly(ca, slow, stop))
        await asyncio.sleep(1)
        t0 = time.monotonic()
        pings = []
        while time.monotonic() - t0 < a.window:
            t = time.monotonic()
            cb = await Control(b.server.sock).connect()
            out = await cb.fan_out({"targets": {"all": True}, "method": "ping", "timeout_ms": 10000})
            cb.close()
            age, none = await oldest_heartbeat(b.server.sock)
            res = out["response"].get("result", out["response"])
            pings.append((t - t0, out, res, age, none))
            say(f"  A {slow}: B's ping at {t - t0 + 1:.0f} s after A's call: summary {out['end_s']:.3f} s, last answer "
                f"{out['last_s'] or 0:.3f} s; {res}; oldest heartbeat {age if age is None else format(age, '.0f')} s ago"
                f"{', ' + str(none) + ' agents without one' if none else ''}")
            await asyncio.sleep(max(0, 5 - (time.monotonic() - t)))
        stop.set()
        fate = await reader
        ca.close()
        f = b.server.figures()
        cut = cut_after(b.server, called)
        ends = [p[1]["end_s"] for p in pings]
        timed_out = sum(p[2].get("timed_out", 0) for p in pings)
        worst.append(max(ends))
        say(f"A {slow}: B's {len(pings)} pings of {n}: summary in {spread(ends, '{:.3f}')} s, {timed_out} timed out in all; "
            f"oldest heartbeat at most {max((p[3] or 0) for p in pings):.0f} s ago; A {fate}; "
            f"{'cut ' + format(cut[0], '.0f') + ' s after its call (' + cut[1] + ')' if cut else 'never cut'}; server peak {mib(f['hwm_kb'])} = idle + "
            f"{mib(f['hwm_kb'] - idle['rss_kb'])} (no agent: {mib(idle0['rss_kb'])}); alive {b.server.alive()}")
        await asyncio.sleep(5)


async def fanout(b):
    a = b.args
    b.start_server()
    await b.start_swarm()
    await asyncio.sleep(1)
    idle0 = b.server.figures()
    seconds, n, _, _ = await b.connect_all(timeout=a.timeout)
    await asyncio.sleep(a.settle)
    idle = b.server.figures()
    params = {"rule": {"cmd_line_rules": [{"process_name": "x" * a.request_bytes}]}}
    say(f"{n} agents identified in {seconds:.2f} s; server with no agent {mib(idle0['rss_kb'])}, idle with them "
        f"{mib(idle['rss_kb'])}; two process.scan requests with {a.request_bytes}-byte params to every agent")
    for r in range(a.rounds):
        consolelib.reset_peak(b.server.pid)
        lines = len(b.server.lines())
        cpu = b.server.figures()["cpu_s"]
        callers = [await Control(b.server.sock).connect() for _ in range(2)]
        outs = await asyncio.gather(*(c.fan_out({"targets": {"all": True}, "method": "process.scan",
                                                 "params": params, "timeout_ms": a.timeout_ms}) for c in callers))
        for c in callers:
            c.close()
        await asyncio.sleep(2)
        f = b.server.figures()
        dropped = sum(1 for line in b.server.lines()[lines:] if " dropped: " in line)
        say(f"round {r + 1}: summaries at {', '.join(format(o['end_s'], '.2f') for o in outs)} s; "
            f"{'; '.join(str(o['response'].get('result', o['response'])) for o in outs)}; server CPU "
            f"{f['cpu_s'] - cpu:.2f} s; peak {mib(f['hwm_kb'])} = idle + {mib(f['hwm_kb'] - idle['rss_kb'])}; "
            f"{dropped} agents dropped; 2 s after: {figures_line(f)}")
        info = await consolelib.server_info(b.server.sock)
        if info["agents"] != n:
            await asyncio.sleep(3)  # the dropped ones dial again after 1 s


MODES = {"hold": hold, "long": lambda b: hold(b, True), "storm": storm, "ping": ping, "scan": scan,
         "faults": faults, "fair": fair, "fanout": fanout}
DEFAULT_AGENTS = {"long": 50000, "scan": 2000, "fair": 1000, "fanout": 500}


async def run(args):
    b = Bench(args)
    try:
        return await MODES[args.mode](b)
    finally:
        await b.finish()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=sorted(MODES))
    p.add_argument("--agents", type=int)
    p.add_argument("--workers", type=int, default=os.cpu_count())
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--window", type=float, help="seconds over which CPU is measured (hold: 60, long: 300)")
    p.add_argument("--sample", type=float, default=60, help="long: seconds between samples")
    p.add_argument("--settle", type=float, default=5, help="seconds between the last agent and the figures")
    p.add_argument("--timeout", type=float, default=120, help="seconds to wait for all agents")
    p.add_argument("--timeout-ms", type=int, default=60000, help="the calls' deadline")
    p.add_argument("--scan-bytes", type=int, default=100 * 1024)
    p.add_argument("--rate", type=int, help="scan: the caller reads this many bytes a second")
    p.add_argument("--slow", action="append", choices=["never", "trickle", "vanish"],
                   help="fair: how caller A reads (repeatable; default each in turn)")
    p.add_argument("--request-bytes", type=int, default=1040000, help="fanout: bytes of the request's params")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--mutual", action="store_true", help="with --tls: agents show client certificates")
    p.add_argument("--console", default=consolelib.DEFAULT_CONSOLE)
    p.add_argument("--control", help="the control socket of a server already running")
    p.add_argument("--pid", type=int, help="with --control: that server's pid")
    args = p.parse_args()
    if args.mutual:
        args.tls = True
    if args.agents is None:
        args.agents = DEFAULT_AGENTS.get(args.mode, 10000)
    if args.window is None:
        args.window = {"long": 300, "fair": 40}.get(args.mode, 60)
    if args.mode == "fanout" and args.scan_bytes == 100 * 1024:
        args.scan_bytes = 1024  # the requests are what is measured
    if args.mode == "faults" and args.timeout_ms == 60000:
        args.timeout_ms = 10000
    if args.control and not args.pid:
        p.error("--control needs --pid")
    if not args.control:
        consolelib.check_console(args.console)
    raise_descriptor_limit(4096)
    # A worker holds at most what its descriptor limit allows.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if args.agents / args.workers + 256 > hard and raise_descriptor_limit(args.agents + 2048) < args.agents + 2048:
        args.workers = -(-args.agents // (hard - 256))
    say(f"{args.mode}: {args.agents} agents in {args.workers} processes; load average "
        f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
    ok = asyncio.run(run(args))
    say(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    sys.exit(1 if ok is False else 0)


if __name__ == "__main__":
    main()
