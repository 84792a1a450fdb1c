#!/usr/bin/env python3
"""Real socket load on the live host: a few hundred idle processes, each
holding loopback TCP connections (a listener, its clients and the accepted
ends) and unix socket pairs.

    with SocketLoad(processes=300):
        ...   # the load exists here; it is gone afterwards

    bench/socket_load.py [--processes 300] [--seconds 30]   (standalone)

Bounded: at most 1000 processes and 100 connections of each kind per process;
every child exits when the creating process closes its end of a pipe (also
when that process dies) or after --max-seconds, whichever comes first. The
children are forked from this process, so they cost little memory.
"""
import argparse
import os
import select
import socket
import sys
import time

MAX_PROCESSES = 1000
MAX_PER_KIND = 100


def _child(stop_r, ready_w, tcp, unix, max_seconds):
    held = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(tcp)
    held.append(listener)
    for _ in range(tcp):
        client = socket.create_connection(listener.getsockname())
        server, _ = listener.accept()
        held += [client, server]
    for _ in range(unix):
        held += list(socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM))
    os.write(ready_w, b"r")
    os.close(ready_w)
    # Idle until the parent closes the pipe (or dies), or the bound passes.
    select.select([stop_r], [], [], max_seconds)


class SocketLoad:
    """Starts `processes` children of `tcp` loopback TCP connections (2 * tcp + 1
    sockets) and `unix` unix socket pairs (2 * unix sockets) each."""

    def __init__(self, processes=300, tcp=10, unix=10, max_seconds=900):
        if not 0 < processes <= MAX_PROCESSES or not 0 <= tcp <= MAX_PER_KIND or not 0 <= unix <= MAX_PER_KIND:
            raise ValueError("load out of bounds")
        self.processes, self.tcp, self.unix, self.max_seconds = processes, tcp, unix, max_seconds
        self.pids = []
        self.sockets = processes * (2 * tcp + 1 + 2 * unix)

    def __enter__(self):
        stop_r, self._stop_w = os.pipe()
        ready_r, ready_w = os.pipe()
        try:
            for _ in range(self.processes):
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        os.close(self._stop_w)
                        os.close(ready_r)
                        _child(stop_r, ready_w, self.tcp, self.unix, self.max_seconds)
                        code = 0
                    finally:
                        os._exit(code)
                self.pids.append(pid)
            os.close(ready_w)
            ready_w = -1
            got = 0
            deadline = time.monotonic() + 120
            while got < self.processes and time.monotonic() < deadline:
                chunk = os.read(ready_r, 4096)
                if not chunk:
                    break
                got += len(chunk)
            if got < self.processes:
                raise RuntimeError(f"only {got} of {self.processes} load processes got ready")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        finally:
            os.close(stop_r)
            os.close(ready_r)
            if ready_w >= 0:
                os.close(ready_w)
        return self

    def __exit__(self, *exc):
        if self._stop_w >= 0:
            os.close(self._stop_w)
            self._stop_w = -1
        for pid in self.pids:
            os.waitpid(pid, 0)
        self.pids = []
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--processes", type=int, default=300)
    p.add_argument("--seconds", type=float, default=30)
    args = p.parse_args()
    with SocketLoad(args.processes) as load:
        print(f"{args.processes} processes holding {load.sockets} sockets for {args.seconds:.0f} s",
              file=sys.stderr)
        time.sleep(args.seconds)


if __name__ == "__main__":
    main()
