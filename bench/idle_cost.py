#!/usr/bin/env python3
"""The agent's idle cost: resident memory, CPU time, threads and descriptors
after it has been connected and idle (heartbeats only) for a while.

    bench/idle_cost.py [--binary build/release/cli/client/opsagent] [--seconds 60] [--tls]

With --tls the connection is a TLS one with a client certificate (throwaway
certificates from make_test_certs).
"""
import argparse
import os
import time

import benchlib


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--tls", action="store_true", help="TLS with client certificates")
    args = p.parse_args()
    benchlib.check_binary(args.binary)
    tls = benchlib.TLS() if args.tls else None
    server = benchlib.Server(tls)
    agent = benchlib.Agent(args.binary, server.addr, tls.agent_env if tls else {})
    try:
        conn = server.accept()
        time.sleep(args.seconds)
        status = dict(line.split(":", 1) for line in open(f"/proc/{agent.pid}/status"))
        stat = open(f"/proc/{agent.pid}/stat").read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(stat[11]) + int(stat[12])) / ticks
        fds = len(os.listdir(f"/proc/{agent.pid}/fd"))
        print(f"after {args.seconds:.0f} s connected{' over TLS' if tls else ''} and idle: "
              f"VmRSS {status['VmRSS'].strip()} (anonymous {status['RssAnon'].strip()}), "
              f"VmHWM {status['VmHWM'].strip()}, CPU time {cpu:.2f} s (user+system), "
              f"threads {status['Threads'].strip()}, descriptors {fds}")
        conn.close()
    finally:
        agent.stop()
        server.close()
        if tls:
            tls.close()


if __name__ == "__main__":
    main()
