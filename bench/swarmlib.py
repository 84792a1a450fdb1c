"""Simulated agents for the server's benches: many per process, each speaking
the agent protocol as the real agent does (Content-Length framing; answers to
system.os_info with a host name of its own, to ping with "pong", to
process.scan with an answer of a chosen size, -32601 to anything else; a
system.heartbeat notification every 5 s; a lost connection dialled again
after 1 s, a failed dial after 5 s).

A Swarm runs its agents in worker processes (this file run as a program),
each an asyncio loop with a descriptor budget of its own, told what to do by
JSON lines on its standard input and answering on its standard output:

    swarm = Swarm(10000, workers=2)
    await swarm.start()
    await swarm.dial("127.0.0.1:7071")     # every agent at once
    await swarm.status()                   # counts, summed over the workers
    await swarm.close()                    # every connection closed, no redial
    await swarm.stop()

With `name_bytes`, each agent's host name is padded to that many bytes
(swarm-00042-aaa...). Agents past 20,000 take source addresses in 127.0.1.0/24 (one per 20,000), so
that the ephemeral ports of one address never run short. With `faults`, the
agents whose index ends in 00 answer operators' calls (ping, process.scan)
with an error, those ending in 01 never answer them, and those ending in 02
send half of the answer and close the connection.
"""
import asyncio
import json
import os
import random
import re
import resource
import socket
import ssl
import sys
import time

from benchlib import frame
from consolelib import split_frames

HEARTBEAT_SECONDS = 5
TICK_SECONDS = 0.1
CLIENT_ID = "cli-client-1"  # the real agent's
REDIAL_SECONDS = 1  # after a lost connection, as the real agent
RETRY_SECONDS = 5  # after a failed dial
PER_SOURCE = 20000
IP_BIND_ADDRESS_NO_PORT = 24

FAULT_ERROR, FAULT_SILENT, FAULT_CUT = 0, 1, 2

# A request larger than this is read only as far as its id and method (as the
# server writes them, first), so that a fan-out of large params costs the
# swarm little: its params are none of the agents' business here.
LARGE_BODY = 64 * 1024
LARGE_REQUEST = re.compile(rb'\{"jsonrpc":"2\.0","id":(\d+),"method":"([^"\\]*)"(,"params":)?')


def large_request(body):
    m = LARGE_REQUEST.match(body)
    if not m:
        return json.loads(body)
    msg = {"id": int(m.group(1)), "method": m.group(2).decode()}
    if m.group(3):
        msg["params"] = {}
    return msg


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def host_name(index, length=0):
    """swarm-NNNNN, or with `length`, that padded with "-aaa..." to `length` bytes."""
    name = "swarm-%05d" % index
    if length > len(name):
        name += "-" + "a" * (length - len(name) - 1)
    return name


def source_address(index, total):
    """127.0.0.1 up to 20,000 agents; past that, 127.0.1.N for the Nth block."""
    if total <= PER_SOURCE:
        return None
    return "127.0.1.%d" % (1 + index % ((total + PER_SOURCE - 1) // PER_SOURCE))


def scan_result(size):
    """A process.scan result of about `size` bytes: processes shaped like the
    real agent's, each with two sockets."""
    procs = []
    used = len(b'{"processes":[]}')
    pid = 1
    while used < size or not procs:
        p = {"pid": pid, "name": "proc-%d" % pid, "cmdline": "/usr/bin/proc-%d --serve --port %d" % (pid, pid),
             "cpu_percent": 0.5, "memory_percent": 0.12, "status": "sleep", "create_time": 1797310280000 + pid,
             "connections": [
                 {"fd": 3, "family": 2, "type": 1, "localaddr": {"ip": "192.0.2.2", "port": 8000 + pid % 1000},
                  "remoteaddr": {"ip": "0.0.0.0", "port": 0}, "status": "LISTEN"},
                 {"fd": 4, "family": 2, "type": 1, "localaddr": {"ip": "192.0.2.2", "port": 40000 + pid % 20000},
                  "remoteaddr": {"ip": "198.51.100.7", "port": 5432}, "status": "ESTABLISHED"}]}
        procs.append(p)
        used += len(compact(p)) + 1
        pid += 1
    return compact({"processes": procs}), len(procs)


class Agent(asyncio.Protocol):
    def __init__(self, worker, index, target):
        self.worker = worker
        self.index = index
        self.target = target  # what it dialled
        self.name = host_name(index, worker.name_bytes).encode()
        self.buf = bytearray()
        self.transport = None
        self.identified = False
        self.slot = random.randrange(int(HEARTBEAT_SECONDS / TICK_SECONDS))
        self.fault = index % 100 if worker.faults and index % 100 < 3 else None

    def connection_made(self, transport):
        self.transport = transport
        self.worker.attach(self)
        if self.worker.target is not self.target:  # dialled before the swarm was told to close
            transport.close()

    def connection_lost(self, exc):
        self.worker.detach(self, exc)

    def data_received(self, data):
        self.buf += data
        for body in split_frames(self.buf):
            msg = large_request(body) if len(body) > LARGE_BODY else json.loads(body)
            if "method" in msg and "id" in msg:
                self.answer(msg)

    def answer(self, msg):
        method = msg["method"]
        rid = compact(msg["id"])
        w = self.worker
        w.requests[method] = w.requests.get(method, 0) + 1
        if method == "system.os_info":
            self.identified = True
            result = b'{"hostname":"%s","os":"linux","arch":"amd64","cpus":2}' % self.name
        elif method in ("ping", "process.scan") and self.fault is not None:
            return self.misbehave(rid)
        elif method == "ping":
            result = b'"pong"'
        elif method == "process.scan" and msg.get("params") is None:
            return self.send(b'{"id":%s,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"}' % rid)
        elif method == "process.scan":
            result = w.scan
        else:
            text = compact("method not found: " + method)
            return self.send(b'{"id":%s,"error":{"code":-32601,"message":%s},"jsonrpc":"2.0"}' % (rid, text))
        self.send(b'{"id":%s,"result":%s,"jsonrpc":"2.0"}' % (rid, result))

    def misbehave(self, rid):
        if self.fault == FAULT_ERROR:
            self.send(b'{"id":%s,"error":{"code":-32603,"message":"simulated failure"},"jsonrpc":"2.0"}' % rid)
        elif self.fault == FAULT_CUT:
            whole = frame(b'{"id":%s,"result":"pong","jsonrpc":"2.0"}' % rid)
            self.transport.write(whole[:len(whole) // 2])
            self.transport.close()
        # FAULT_SILENT: nothing, ever.

    def send(self, body):
        if not self.transport.is_closing():
            self.transport.write(frame(body))


class Worker:
    """One process's agents, told what to do on standard input."""

    def __init__(self, first, count, total, scan_bytes, faults, name_bytes=0):
        self.first, self.count, self.total = first, count, total
        self.name_bytes = name_bytes
        self.scan, self.scan_procs = scan_result(scan_bytes)
        self.faults = faults
        self.slots = {}
        self.open = 0
        self.requests = {}
        self.heartbeats = 0
        self.lost = {}
        self.dial_errors = {}
        self.redials = 0
        self.target = None  # (host, port, TLS context) while the agents are to stay connected

    def attach(self, agent):
        self.open += 1
        self.slots.setdefault(agent.slot, set()).add(agent)

    def detach(self, agent, exc):
        self.open -= 1
        self.slots[agent.slot].discard(agent)
        why = "closed by the peer" if exc is None else type(exc).__name__
        if agent.fault == FAULT_CUT:
            why = "cut on purpose"
        self.lost[why] = self.lost.get(why, 0) + 1
        if agent.target is self.target:
            self.redial_later(agent.index, REDIAL_SECONDS)

    def redial_later(self, index, delay):
        """As the real agent: a lost connection is dialled again after 1 s,
        a failed dial after 5 s; not once the swarm is told to close."""
        if self.target is None:
            return
        target = self.target

        def again():
            if self.target is target:
                self.redials += 1
                asyncio.ensure_future(self.dial_one(index))
        asyncio.get_running_loop().call_later(delay, again)

    async def heartbeats_forever(self):
        tick = 0
        slots = int(HEARTBEAT_SECONDS / TICK_SECONDS)
        while True:
            await asyncio.sleep(TICK_SECONDS)
            tick += 1
            beat = frame(b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":%d,'
                         b'"client_id":"%s","load":0}}' % (int(time.time()), CLIENT_ID.encode()))
            for agent in self.slots.get(tick % slots, ()):
                if not agent.transport.is_closing():
                    agent.transport.write(beat)
                    self.heartbeats += 1

    async def dial_one(self, index):
        target = self.target
        host, port, context = target
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            src = source_address(index, self.total)
            if src:
                sock.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((src, 0))
            await loop.sock_connect(sock, (host, port))
            await loop.create_connection(lambda: Agent(self, index, target), sock=sock, ssl=context,
                                         server_hostname="localhost" if context else None,
                                         ssl_handshake_timeout=30 if context else None)
            return True
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
            sock.close()
            why = f"{type(e).__name__}: {getattr(e, 'strerror', None) or e}"
            self.dial_errors[why] = self.dial_errors.get(why, 0) + 1
            self.redial_later(index, RETRY_SECONDS)
            return False

    async def dial(self, addr, tls):
        host, port = addr.rsplit(":", 1)
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(tls["ca"])
            if tls.get("cert"):
                context.load_cert_chain(tls["cert"], tls["key"])
        self.target = (host, int(port), context)
        t = time.monotonic()
        done = await asyncio.gather(*(self.dial_one(self.first + i) for i in range(self.count)))
        return {"dialled": sum(done), "dial_seconds": time.monotonic() - t}

    def close_all(self):
        self.target = None
        for agents in self.slots.values():
            for agent in list(agents):
                agent.transport.close()

    def status(self):
        identified = sum(a.identified for s in self.slots.values() for a in s)
        return {"open": self.open, "identified": identified, "requests": self.requests,
                "heartbeats": self.heartbeats, "lost": self.lost, "dial_errors": self.dial_errors,
                "redials": self.redials,
                "scan_procs": self.scan_procs, "cpu_seconds": sum(os.times()[:2])}

    async def serve(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        ticker = asyncio.ensure_future(self.heartbeats_forever())
        while line := await reader.readline():
            cmd = json.loads(line)
            op = cmd["op"]
            if op == "dial":  # runs on; "dialled" waits for its end
                dialling = asyncio.ensure_future(self.dial(cmd["addr"], cmd.get("tls")))
                out = {}
            elif op == "dialled":
                out = await dialling
            elif op == "status":
                out = self.status()
            elif op == "close":
                self.close_all()
                await asyncio.sleep(0.2)
                out = self.status()
            else:
                out = {"error": "unknown op " + op}
            sys.stdout.write(json.dumps(out) + "\n")
            sys.stdout.flush()
        ticker.cancel()


def raise_descriptor_limit(want):
    """Soft and hard RLIMIT_NOFILE to at least `want` (raising the hard limit
    needs CAP_SYS_RESOURCE); returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return soft
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def worker_main(argv):
    first, count, total, scan_bytes, faults, name_bytes = (int(x) for x in argv)
    raise_descriptor_limit(count + 256)
    asyncio.run(Worker(first, count, total, scan_bytes, bool(faults), name_bytes).serve())


class Swarm:
    """`agents` simulated agents in `workers` processes (the driver's side)."""

    def __init__(self, agents, workers=2, scan_bytes=1024, faults=False, name_bytes=0):
        self.agents = agents
        self.workers = []
        self.locks = {}  # one command at a time to each worker
        self.worker_args = []
        per = (agents + workers - 1) // workers
        for w in range(workers):
            first = w * per
            n = min(per, agents - first)
            if n > 0:
                self.worker_args.append([first, n, agents, scan_bytes, int(faults), name_bytes])

    async def start(self):
        for args in self.worker_args:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, os.path.abspath(__file__), *map(str, args),
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 20)
            self.workers.append(proc)
            self.locks[proc.pid] = asyncio.Lock()

    async def _ask(self, proc, cmd):
        async with self.locks[proc.pid]:
            proc.stdin.write((json.dumps(cmd) + "\n").encode())
            await proc.stdin.drain()
            line = await proc.stdout.readline()
        if not line:
            raise RuntimeError(f"swarm worker {proc.pid} ended (status {await proc.wait()})")
        return json.loads(line)

    async def ask(self, cmd):
        """The command to every worker at once; their answers in order."""
        return await asyncio.gather(*(self._ask(p, cmd) for p in self.workers))

    async def start_dial(self, addr, tls=None):
        """Every agent dials at once; returns at once."""
        await self.ask({"op": "dial", "addr": addr, "tls": tls})

    async def dial(self, addr, tls=None):
        """Every agent dials at once; returns when every dial has ended."""
        await self.start_dial(addr, tls)
        out = await self.ask({"op": "dialled"})
        return {"dialled": sum(o["dialled"] for o in out), "dial_seconds": max(o["dial_seconds"] for o in out)}

    async def status(self, op="status"):
        total = {}
        for o in await self.ask({"op": op}):
            for k, v in o.items():
                if isinstance(v, dict):
                    d = total.setdefault(k, {})
                    for kk, vv in v.items():
                        d[kk] = d.get(kk, 0) + vv
                elif k == "scan_procs":
                    total[k] = v
                else:
                    total[k] = total.get(k, 0) + v
        return total

    async def close(self):
        return await self.status("close")

    async def stop(self):
        for proc in self.workers:
            if proc.returncode is None:
                proc.stdin.close()
        for proc in self.workers:
            try:
                await asyncio.wait_for(proc.wait(), 30)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
        self.workers = []

    def pids(self):
        return [p.pid for p in self.workers]


if __name__ == "__main__":
    worker_main(sys.argv[1:])
