#!/usr/bin/env python3
"""Control requests that cost the server's loop much, and how long they hold
it: while each case runs, a second client (the operator's `agents`) asks
agents.list every 50 ms and times each answer; its longest wait is the
loop's longest stall.

    bench/control_abuse.py [--agents 2000] [--name-bytes 255] [--cases NAME,...]
                           [--console BIN[=LABEL]]... [--rounds 1] [--window 30]

With several --console binaries (the build before a change and the one
after), every round runs the cases on each in turn, one server after the
other, so that the figures of both come from the same hour of the machine.

Cases (each on a server holding --agents simulated agents whose host names
are --name-bytes long: swarm-00042-aaa...a):
  quiet           nothing but the probe, for 5 s: its own cost (each agents.list
                  answer is counted in the server's CPU of every case)
  same-globs      one agents.call (ping) naming 109 copies of "*" + "a"*200 + "b"
  distinct-globs  one naming 109 different globs "*" + "a"*k + "b?", k = 100..208
                  (none matches, and none can be told from its ends alone)
  stars-20k       one naming 20,000 "*"
  stars-200k      one naming 200,000 "*" (976 KiB)
  pipelined       16 clients each send 100 agents.list at once and read nothing,
                  for --window seconds

Per case: the longest and the median answer of the probe, the time the
case's own request took to its answer, the server's CPU time and its peak
resident size during the case, and the load average when it began.
Loopback only; every process started here is ended before the script exits.
"""
import argparse
import asyncio
import json
import os
import sys
import time

import consolelib
from consolelib import Control, check_console, mib, say
from swarmlib import Swarm

PROBE_EVERY = 0.05
CASES = ["quiet", "same-globs", "distinct-globs", "stars-20k", "stars-200k", "pipelined"]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Probe:
    """agents.list every PROBE_EVERY seconds on a connection of its own; the
    time each answer took."""

    def __init__(self, path):
        self.path = path
        self.times = []
        self.stopping = False

    async def run(self):
        c = await Control(self.path).connect()
        try:
            while not self.stopping:
                t = time.perf_counter()
                await c.send("agents.list")
                async for _ in c.frames():
                    break  # its only request: the next frame is the answer
                took = time.perf_counter() - t
                self.times.append(took)
                await asyncio.sleep(max(0.0, PROBE_EVERY - took))
        finally:
            c.close()


def describe(response):
    if "error" in response:
        return f"error {response['error']['code']}: {response['error']['message'][:80]}"
    if "result" in response:
        r = response["result"]
        return f"{r.get('targeted')} targeted, {r.get('answered')} answered"
    return json.dumps(response)[:80]


async def one_call(path, hosts):
    """One agents.call ping naming `hosts`: (seconds to its answer, what it was)."""
    c = await Control(path).connect()
    try:
        t = time.perf_counter()
        r = await c.fan_out({"targets": {"hosts": hosts}, "method": "ping", "timeout_ms": 60000})
        return time.perf_counter() - t, describe(r["response"])
    finally:
        c.close()


async def pipelined(path, window, clients=16, each=100):
    conns = [await Control(path).connect() for _ in range(clients)]
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "agents.list"}).encode()
    burst = (b"Content-Length: %d\r\n\r\n" % len(body) + body) * each
    loop = asyncio.get_running_loop()
    t = time.perf_counter()
    for c in conns:
        await loop.sock_sendall(c.sock, burst)
    await asyncio.sleep(window)
    for c in conns:
        c.close()
    return time.perf_counter() - t, f"{clients} clients x {each} agents.list, none read"


async def quiet(seconds=5):
    await asyncio.sleep(seconds)
    return seconds, "the probe alone"


def case_body(name, path, window):
    if name == "quiet":
        return quiet()
    if name == "same-globs":
        return one_call(path, ["*" + "a" * 200 + "b"] * 109)
    if name == "distinct-globs":
        return one_call(path, ["*" + "a" * k + "b?" for k in range(100, 209)])
    if name == "stars-20k":
        return one_call(path, ["*"] * 20000)
    if name == "stars-200k":
        return one_call(path, ["*"] * 200000)
    if name == "pipelined":
        return pipelined(path, window)
    raise ValueError(name)


async def run_case(name, server, window):
    consolelib.reset_peak(server.pid)
    before = server.figures()
    load = loadavg()
    probe = Probe(server.sock)
    probing = asyncio.ensure_future(probe.run())
    await asyncio.sleep(0.3)  # a few probes of the quiet server first
    body = case_body(name, server.sock, window)
    took, what = await body
    await asyncio.sleep(0.3)
    probe.stopping = True
    await probing
    after = server.figures()
    times = sorted(probe.times)
    return {"case": name, "longest_s": times[-1] if times else None,
            "median_s": times[len(times) // 2] if times else None, "probes": len(times),
            "took_s": took, "what": what, "cpu_s": after["cpu_s"] - before["cpu_s"],
            "peak_kb": after["hwm_kb"], "load": load}


async def run_binary(binary, label, args):
    server = consolelib.Server(binary)
    swarm = Swarm(args.agents, workers=args.workers, name_bytes=args.name_bytes)
    results = []
    try:
        await swarm.start()
        await swarm.dial(server.addr)
        took, n = await consolelib.wait_agents(server.sock, args.agents, 120)
        if n < args.agents:
            raise RuntimeError(f"only {n} of {args.agents} agents identified")
        idle = server.figures()
        say(f"{label}: server pid {server.pid}, {n} agents with {args.name_bytes}-byte names "
            f"identified in {took:.1f} s; VmRSS {mib(idle['rss_kb'])}")
        for name in args.cases:
            r = await run_case(name, server, args.window)
            r["label"] = label
            results.append(r)
            say(f"  {label:>8} {name:<15} longest {r['longest_s']:.3f} s, median {r['median_s']:.3f} s "
                f"({r['probes']} probes); its request {r['took_s']:.2f} s: {r['what']}; "
                f"server CPU {r['cpu_s']:.2f} s, peak {mib(r['peak_kb'])}; load {r['load']}")
            if not server.alive():
                raise RuntimeError("the server ended: " + server.text()[-500:])
    finally:
        await swarm.close()
        await swarm.stop()
        server.stop()
        server.remove()
    return results


async def main_async(args):
    consoles = []
    for given in args.console or [consolelib.DEFAULT_CONSOLE]:
        binary, _, label = given.partition("=")
        check_console(binary)
        consoles.append((binary, label or os.path.basename(os.path.dirname(os.path.dirname(
            os.path.dirname(os.path.abspath(binary)))))))
    results = []
    for rnd in range(args.rounds):
        say(f"round {rnd + 1} of {args.rounds}")
        for binary, label in consoles:
            results += await run_binary(binary, label, args)
    say("\ncase            build     longest stall  median   its request  server CPU  peak RSS   load")
    for name in args.cases:
        for r in results:
            if r["case"] == name:
                say(f"{name:<15} {r['label']:<9} {r['longest_s']:>10.3f} s {r['median_s']:>7.3f} s "
                    f"{r['took_s']:>9.2f} s {r['cpu_s']:>9.2f} s {mib(r['peak_kb']):>10}   {r['load']}")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--console", action="append",
                   help="opsconsole binary, optionally =LABEL (repeatable; default the release build)")
    p.add_argument("--agents", type=int, default=2000)
    p.add_argument("--name-bytes", type=int, default=255)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--window", type=float, default=30, help="seconds the pipelined case lasts")
    args = p.parse_args()
    args.cases = [c for c in args.cases.split(",") if c]
    for c in args.cases:
        if c not in CASES:
            sys.exit(f"unknown case {c}: {', '.join(CASES)}")
    return asyncio.run(main_async(args))


if __name__ == "__main__":
    sys.exit(main())
