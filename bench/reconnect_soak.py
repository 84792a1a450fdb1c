#!/usr/bin/env python3
"""Reconnect soak: the server ends every connection of the agent, half of
them with an orderly close and half with a reset, for thousands of cycles.
Every tenth connection is pinged first. Threads, descriptors and resident
size are sampled at regular points, each time on a connection that has just
answered a ping, and must stay flat.

    bench/reconnect_soak.py [--binary build/release/cli/client/opsagent]
                            [--cycles 5000] [--pause-ms 1] [--samples 10]
                            [--max-seconds 900] [--tls]

The agent's pause after a lost connection (1 s) is shortened to --pause-ms
through OPSAGENT_RECONNECT_PAUSE_MS. With --tls every connection is a TLS
one with a client certificate (throwaway certificates from make_test_certs).
Loopback only; exits 1 when a check fails.
"""
import argparse
import sys
import time

import benchlib


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--cycles", type=int, default=5000)
    p.add_argument("--pause-ms", type=int, default=1)
    p.add_argument("--samples", type=int, default=10)
    p.add_argument("--max-seconds", type=float, default=900)
    p.add_argument("--tls", action="store_true", help="TLS with client certificates")
    args = p.parse_args()
    benchlib.check_binary(args.binary)

    tls = benchlib.TLS() if args.tls else None
    server = benchlib.Server(tls)
    env = {"OPSAGENT_RECONNECT_PAUSE_MS": str(args.pause_ms), **(tls.agent_env if tls else {})}
    agent = benchlib.Agent(args.binary, server.addr, env)
    every = max(1, args.cycles // args.samples)
    samples = []
    failures = []
    pings = 0
    started = time.monotonic()
    cycles = 0
    try:
        for i in range(args.cycles):
            if time.monotonic() - started > args.max_seconds:
                failures.append(f"stopped by --max-seconds after {cycles} cycles")
                break
            conn = server.accept(timeout=10)
            if i % 10 == 0 or i % every == 0 or i == args.cycles - 1:
                conn.ping(i)
                pings += 1
            if i % every == 0 or i == args.cycles - 1:
                time.sleep(0.2)  # the previous connection's reader has ended by now
                samples.append((i, agent.counts()))
            if i % 2:
                conn.reset()
            else:
                conn.close()
            cycles += 1
        elapsed = time.monotonic() - started
        if not agent.alive():
            failures.append(f"the agent ended with status {agent.proc.returncode}")
    finally:
        status = agent.stop()
        server.close()
        if tls:
            tls.close()

    msgs = agent.messages()
    connected = msgs.count("Connected to server")
    disconnected = msgs.count("Disconnected from server")
    resets = sum(1 for m in msgs if m.startswith("protocol error: "))
    odd = benchlib.unexpected_lines(msgs, benchlib.USUAL_LINES + ("protocol error: read: connection reset by peer",
                                                                  "Failed to send message system.heartbeat: "))
    if connected != cycles:
        failures.append(f"{connected} connections logged for {cycles} cycles")
    if disconnected < cycles - 1:
        failures.append(f"only {disconnected} disconnections logged for {cycles} cycles")
    if odd:
        failures.append(f"{len(odd)} unexpected log lines, first: {odd[0]!r}")
    if status != 0:
        failures.append(f"exit status {status} after SIGTERM")

    print(f"reconnect soak{' over TLS' if tls else ''}: {cycles} connections ended by the server ({cycles - cycles // 2} closed, "
          f"{cycles // 2} reset), {pings} pinged, in {elapsed:.1f} s ({cycles / elapsed:.0f} cycles/s, "
          f"reconnect pause {args.pause_ms} ms); log: {connected} connected, {disconnected} disconnected, "
          f"{resets} protocol-error lines")
    print("  cycle   threads  fds  VmRSS kB  VmHWM kB")
    for i, c in samples:
        print(f"  {i:6d}  {c['threads']:7d}  {c['fds']:3d}  {c['rss_kb']:8d}  {c['hwm_kb']:8d}")
    # The first sample is taken before anything has warmed up.
    steady = samples[1:] if len(samples) > 2 else samples
    threads = {c["threads"] for _, c in steady}
    fds = {c["fds"] for _, c in steady}
    rss = [c["rss_kb"] for _, c in steady]
    growth = rss[-1] - rss[0]
    print(f"  after warm-up: threads {sorted(threads)}, descriptors {sorted(fds)}, "
          f"VmRSS {min(rss)}..{max(rss)} kB (last minus first {growth:+d} kB)")
    if len(threads) != 1:
        failures.append("the thread count changed")
    if len(fds) != 1:
        failures.append("the descriptor count changed")
    if growth > 1024:
        failures.append(f"resident size grew by {growth} kB")
    for f in failures:
        print("FAIL:", f)
    print("reconnect soak:", "FAIL" if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
