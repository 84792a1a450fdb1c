"""The server's side of the benches: `opsconsole serve` as a child process
(or one already running), a client of its control socket, and what /proc
says of a process (threads, resident and private memory, CPU time)."""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CONSOLE = os.path.join(HERE, "..", "build", "release", "cli", "console", "opsconsole")
TICKS = os.sysconf("SC_CLK_TCK")


def check_console(binary):
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build it first (cmake --preset release && "
                 "cmake --build build/release --target opsconsole opsagent make_test_certs)")


def proc_figures(pid):
    """Threads, VmRSS, VmHWM and private memory (smaps_rollup's Private_Clean
    + Private_Dirty) in kB, and CPU seconds (user + system)."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    private = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    return {"threads": int(status["Threads"][0]), "rss_kb": int(status["VmRSS"][0]),
            "hwm_kb": int(status["VmHWM"][0]), "private_kb": private,
            "cpu_s": (int(stat[11]) + int(stat[12])) / TICKS}


def say(*parts):
    print(*parts, flush=True)


def log_summary(lines):
    """Log lines with alike ones counted together (addresses made ADDR,
    swarm agents' names NAME, numbers N, long runs of one character cut),
    most frequent first."""
    counts = {}
    for line in lines:
        line = re.sub(r"\b\d{1,3}(\.\d{1,3}){3}:\d+\b", "ADDR", line)
        line = re.sub(r"swarm-\d+", "NAME", line)
        line = re.sub(r"\b\d+\b", "N", line)
        line = re.sub(r"(.)\1{31,}", lambda m: f"{m.group(1) * 8}...({len(m.group(0))} bytes)", line)
        counts[line] = counts.get(line, 0) + 1
    return sorted(counts.items(), key=lambda x: -x[1])


def listen_overflows():
    """The kernel's count of connections dropped because a listener's
    accept queue was full (TcpExt ListenOverflows)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


def reset_peak(pid):
    """Starts VmHWM again from the present resident size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


class Server:
    """`opsconsole serve` on a free loopback port with a control socket in a
    temporary folder, its standard error in a file there. `wrap` goes before
    the command (e.g. setpriv and prlimit); `nofile` raises its descriptor
    limits (soft and hard) before it starts."""

    def __init__(self, binary=DEFAULT_CONSOLE, tls=None, mutual=False, wrap=(), nofile=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="opsconsole-bench-")
        os.chmod(self.dir, 0o755)  # an unprivileged server may write its socket here
        if wrap:
            os.chmod(self.dir, 0o777)
        self.sock = os.path.join(self.dir, "sock")
        self.log_path = os.path.join(self.dir, "log")
        cmd = list(wrap)
        if nofile:
            cmd += ["prlimit", f"--nofile={nofile}:{nofile}", "--"]
        cmd += [binary, "serve", "-listen", "127.0.0.1:0", "-control", self.sock,
                "-db", os.path.join(self.dir, "fleet.db"), *extra]
        if tls:
            cmd += ["-tls-cert", os.path.join(tls.dir, "server.pem"), "-tls-key", os.path.join(tls.dir, "server-key.pem")]
            if mutual:
                cmd += ["-tls-client-ca", os.path.join(tls.dir, "ca.pem")]
        self.cmd = cmd
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, stderr=self.log, stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid  # the wrappers (setpriv, prlimit) exec the server
        try:
            self.addr = self._wait_listening()
        except RuntimeError:
            self.stop()
            self.remove()
            raise

    def _wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(r"opsconsole listening on (\S+)", self.text())
            if m and os.path.exists(self.sock):
                return m.group(1)
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server ended with status {self.proc.returncode}: {self.text()}")
            time.sleep(0.02)
        raise RuntimeError("the server did not start: " + self.text())

    def alive(self):
        return self.proc.poll() is None

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def lines(self):
        """The log's lines without their 20-character time stamp."""
        return [line[20:] if line[:4].isdigit() and line[19:20] == " " else line
                for line in self.text().splitlines()]

    def figures(self):
        return proc_figures(self.pid)

    def stop(self):
        """SIGTERM; the exit status (negative: killed by that signal)."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait(10)
        self.log.close()
        return status

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Running:
    """A server already running, reached by its control socket and pid."""

    def __init__(self, sock, pid):
        self.sock, self.pid = sock, pid
        self.addr = None
        self.log_path = None

    def alive(self):
        return os.path.exists(f"/proc/{self.pid}")

    def figures(self):
        return proc_figures(self.pid)

    def lines(self):
        return []

    def stop(self):
        return None

    def remove(self):
        pass


def split_frames(buf):
    """Takes every whole frame off the front of `buf` (a bytearray)."""
    bodies = []
    while True:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return bodies
        length = int(bytes(buf[:end]).split(b"Content-Length: ", 1)[1].split(b"\r\n", 1)[0])
        if len(buf) < end + 4 + length:
            return bodies
        bodies.append(bytes(buf[end + 4:end + 4 + length]))
        del buf[:end + 4 + length]


ANSWER_KIND = re.compile(rb'"host":"(?:[^"\\]|\\.)*",(?:"name_mismatch":true,)?"(result|error|timed_out|disconnected)"')


class Control:
    """One connection to the control socket (asyncio)."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = bytearray()
        self.next_id = 1
        self.received = 0  # bytes

    async def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(self.sock, self.path)
        return self

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    async def send(self, method, params=None):
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            req["params"] = params
        body = json.dumps(req).encode()
        await asyncio.get_running_loop().sock_sendall(self.sock, b"Content-Length: %d\r\n\r\n" % len(body) + body)

    async def frames(self, rate=None, chunk=64 * 1024):
        """Frame bodies as they come; `rate` (bytes a second) paces the reading."""
        loop = asyncio.get_running_loop()
        start = time.monotonic()
        got = 0
        while True:
            for body in split_frames(self.buf):
                yield body
            if rate:
                ahead = got / rate - (time.monotonic() - start)
                if ahead > 0:
                    await asyncio.sleep(ahead)
            data = await loop.sock_recv(self.sock, chunk)
            if not data:
                raise EOFError("the server closed the control connection")
            got += len(data)
            self.received += len(data)
            self.buf += data

    async def call(self, method, params=None):
        """The response of one request (notifications before it are skipped)."""
        await self.send(method, params)
        async for body in self.frames():
            msg = json.loads(body)
            if "id" in msg and "method" not in msg:
                return msg

    async def fan_out(self, params, rate=None, check_every=1):
        """agents.call; counts the answers by kind as they stream in and
        checks every `check_every`th in full. Returns the figures: seconds to
        the first and the last answer and to the summary, the counts, the
        response (summary or error), and the answers that failed a check."""
        counts = {}
        bad = []
        t = time.perf_counter()
        first = last = None
        n = 0
        await self.send("agents.call", params)
        try:
            async for body in self.frames(rate):
                if body.startswith(b'{"jsonrpc":"2.0","method":"agents.answer"'):
                    now = time.perf_counter() - t
                    first = first if first is not None else now
                    last = now
                    m = ANSWER_KIND.search(body, 0, 512)
                    kind = m.group(1).decode() if m else "unreadable"
                    counts[kind] = counts.get(kind, 0) + 1
                    n += 1
                    if kind != "result" or n % check_every == 0:
                        check = json.loads(body)["params"]
                        if kind == "result" and "result" not in check:
                            bad.append(body[:200])
                    continue
                msg = json.loads(body)
                if "id" in msg:
                    return {"first_s": first, "last_s": last, "end_s": time.perf_counter() - t,
                            "counts": counts, "response": msg, "bad": bad, "received": self.received}
        except EOFError as e:
            return {"first_s": first, "last_s": last, "end_s": time.perf_counter() - t,
                    "counts": counts, "response": {"eof": str(e)}, "bad": bad,
                    "received": self.received}


async def server_info(path):
    c = await Control(path).connect()
    try:
        return (await c.call("server.info"))["result"]
    finally:
        c.close()


async def wait_agents(path, want, timeout, poll=0.05):
    """Polls server.info until it holds `want` agents; returns (seconds, last count)."""
    t = time.monotonic()
    c = await Control(path).connect()
    try:
        while True:
            n = (await c.call("server.info"))["result"]["agents"]
            if n >= want or time.monotonic() - t > timeout:
                return time.monotonic() - t, n
            await asyncio.sleep(poll)
    finally:
        c.close()


def spread(values, fmt="{:.2f}"):
    """'median (min to max, n runs)' of the values that are not None."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return "none"
    med = v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
    if len(v) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(v[0])} to {fmt.format(v[-1])}, {len(v)} runs)"
