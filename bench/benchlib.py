"""Shared parts of the bench scripts: the agent as a child process, and a
loopback server that speaks the agent's framed JSON-RPC, in the clear or
over TLS with throwaway certificates."""
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "cli", "client", "opsagent")
DEFAULT_CERT_TOOL = os.path.join(HERE, "..", "build", "release", "pkg", "testing", "make_test_certs")


def check_binary(binary):
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build it first (cmake --preset release && cmake --build --preset release)")


def frame(obj):
    """One framed message; `obj` is a JSON-able value or ready bytes."""
    body = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def request(method, id_, params=None):
    msg = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        msg["params"] = params
    return frame(msg)


FULL_SCAN = {"rule": {"cmd_line_rules": [{}]}}


class Conn:
    """The server's end of one connection from the agent."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.heartbeats = 0
        self.received = 0

    def send(self, data):
        self.sock.sendall(data)

    def _wait(self, deadline):
        left = deadline - time.monotonic()
        # Decrypted bytes already held by a TLS socket do not wake select.
        held = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0
        if not held and (left <= 0 or not select.select([self.sock], [], [], left)[0]):
            raise TimeoutError("nothing from the agent in time")

    def _fill(self, deadline):
        self._wait(deadline)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("the agent closed the connection")
        self.received += len(chunk)
        self.buf += chunk

    def read_body(self, timeout=30):
        """The next frame's body as bytes, heartbeats included. A large body
        is received in place, so that reading it costs no more than its size."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        body = bytearray(length)
        view = memoryview(body)
        got = min(length, len(rest))
        view[:got] = rest[:got]
        self.buf = rest[got:]
        while got < length:
            self._wait(deadline)
            n = self.sock.recv_into(view[got:], length - got)
            if not n:
                raise EOFError("the agent closed the connection")
            self.received += n
            got += n
        return bytes(body)

    def read_message(self, timeout=30, hook=None):
        """The next message that is not a heartbeat, decoded (with `hook` as
        json.loads' object_pairs_hook when given)."""
        while True:
            body = self.read_body(timeout)
            if body.startswith(b'{"jsonrpc":"2.0","method":"system.heartbeat"'):
                self.heartbeats += 1
                continue
            return json.loads(body, object_pairs_hook=hook)

    def read_some(self, n, timeout=30):
        """Reads and drops at least `n` bytes."""
        deadline = time.monotonic() + timeout
        got = len(self.buf)
        self.buf = b""
        while got < n:
            self._fill(deadline)
            got += len(self.buf)
            self.buf = b""

    def ping(self, id_=1, timeout=30):
        self.send(request("ping", id_))
        msg = self.read_message(timeout)
        if msg != {"id": id_, "result": "pong", "jsonrpc": "2.0"}:
            raise AssertionError(f"unexpected answer to ping: {msg}")

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes with a reset instead of an orderly shutdown."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class TLS:
    """Throwaway certificates, written by the tests' make_test_certs tool into
    a temporary folder, with the server's side (which requires the agent's
    certificate) and the agent's environment."""

    def __init__(self, tool=DEFAULT_CERT_TOOL):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not found: build it first (cmake --build --preset release --target make_test_certs)")
        self.dir = tempfile.mkdtemp(prefix="opsagent-tls-")
        subprocess.run([tool, self.dir], check=True)
        path = lambda name: os.path.join(self.dir, name)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(path("server.pem"), path("server-key.pem"))
        self.context.load_verify_locations(path("ca.pem"))
        self.context.verify_mode = ssl.CERT_REQUIRED
        self.agent_env = {"OPSAGENT_TLS_CA": path("ca.pem"), "OPSAGENT_TLS_CERT": path("client.pem"),
                          "OPSAGENT_TLS_KEY": path("client-key.pem")}

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """A listener on a free loopback port; with `tls`, every connection is
    accepted with a TLS handshake."""

    def __init__(self, tls=None):
        self.tls = tls
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]

    def accept(self, timeout=30):
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        if self.tls:
            sock.settimeout(timeout)
            sock = self.tls.context.wrap_socket(sock, server_side=True)
        sock.settimeout(None)
        return Conn(sock)

    def close(self):
        self.listener.close()


class Agent:
    """The agent binary, its standard error kept in a temporary file."""

    def __init__(self, binary, addr, env=None):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, "-server", addr], env={**os.environ, **(env or {})},
                                     stderr=self.log)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def counts(self):
        """Threads, open descriptors, resident and peak resident kB."""
        status = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        return {"threads": int(status["Threads"][0]), "fds": len(os.listdir(f"/proc/{self.pid}/fd")),
                "rss_kb": int(status["VmRSS"][0]), "hwm_kb": int(status["VmHWM"][0])}

    def messages(self):
        """The log's lines without their 20-character time stamp."""
        self.log.seek(0)
        lines = self.log.read().decode(errors="replace").splitlines()
        return [line[20:] if line[:4].isdigit() and line[19:20] == " " else line for line in lines]

    def stop(self):
        """SIGTERM; returns the exit status (negative: killed by that signal)."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(10)


def unexpected_lines(messages, allowed_prefixes):
    return [m for m in messages if not any(m.startswith(p) for p in allowed_prefixes)]


# Lines of a normal run; anything else in a bench run's log is reported.
USUAL_LINES = ("Connecting to server at ", "Connected to server", "Disconnected from server",
               "Sending heartbeat...", "Received ping from server", "Shutting down...")
