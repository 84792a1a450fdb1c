#!/usr/bin/env python3
"""The agent's idle cost: what it takes from the host after it has been
connected and idle (heartbeats only) for a while, then the CPU time of a ping.

    bench/idle_cost.py [--binary build/release/cli/client/opsagent] [--seconds 60] [--tls]
                       [--pings 20000]

Memory is reported as the host pays for it: private memory, the pages only
the agent holds and the kernel cannot drop (Private_Dirty of
/proc/PID/smaps_rollup: its heap, stacks and the pages the loader wrote),
beside the anonymous resident size (RssAnon), the clean private pages (the
program's file pages that no other process maps; page cache the kernel
reclaims for free) and the resident size, which counts shared and clean file
pages too and has no goal. Private memory must stay within 1 MiB in the clear
and 2 MiB over TLS: the script exits 1 otherwise.

Then the server sends --pings pings one after another, each after the answer
to the last, and the agent's CPU time per ping is the growth of its threads'
run time (/proc/PID/task/*/schedstat, in nanoseconds) divided by their number.

With --tls the connection is a TLS one with a client certificate (throwaway
certificates from make_test_certs).
"""
import argparse
import os
import sys
import time

import benchlib

# The most private memory an idle agent may hold, in kB.
PRIVATE_GOAL_KB = 1024
PRIVATE_GOAL_TLS_KB = 2048


def kb_fields(path):
    """The "Name: N kB" lines of a /proc file, as a dict of kB."""
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                fields[key] = int(parts[0])
    return fields


def run_time_ns(pid):
    """The run time of every live thread of `pid`, in nanoseconds."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended
    return total


def mib(kb):
    return f"{kb / 1024:.2f} MiB"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--tls", action="store_true", help="TLS with client certificates")
    p.add_argument("--pings", type=int, default=20000, help="pings timed after the idle period")
    args = p.parse_args()
    benchlib.check_binary(args.binary)
    tls = benchlib.TLS() if args.tls else None
    server = benchlib.Server(tls)
    agent = benchlib.Agent(args.binary, server.addr, tls.agent_env if tls else {})
    goal = PRIVATE_GOAL_TLS_KB if tls else PRIVATE_GOAL_KB
    try:
        conn = server.accept()
        time.sleep(args.seconds)
        status = kb_fields(f"/proc/{agent.pid}/status")
        with open(f"/proc/{agent.pid}/status") as f:
            threads = next(line.split()[1] for line in f if line.startswith("Threads:"))
        rollup = kb_fields(f"/proc/{agent.pid}/smaps_rollup")
        stat = open(f"/proc/{agent.pid}/stat").read().rsplit(")", 1)[1].split()
        cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
        fds = len(os.listdir(f"/proc/{agent.pid}/fd"))
        private = rollup["Private_Dirty"]
        print(f"after {args.seconds:.0f} s connected{' over TLS' if tls else ''} and idle:\n"
              f"  private {mib(private)} (Private_Dirty; goal <= {mib(goal)}), "
              f"RssAnon {mib(status['RssAnon'])}, Private_Clean {mib(rollup['Private_Clean'])}\n"
              f"  resident {mib(status['VmRSS'])} (RssFile {mib(status['RssFile'])}), "
              f"Pss {mib(rollup['Pss'])}, peak resident {mib(status['VmHWM'])}\n"
              f"  CPU time {cpu:.2f} s (user+system), threads {threads}, descriptors {fds}")
        if args.pings > 0:
            before = run_time_ns(agent.pid)
            for i in range(args.pings):
                conn.ping(i + 1)
            spent = run_time_ns(agent.pid) - before
            print(f"  {args.pings} pings: agent CPU {spent / 1e6:.1f} ms, "
                  f"{spent / args.pings / 1e3:.1f} us per ping")
        conn.close()
    finally:
        agent.stop()
        server.close()
        if tls:
            tls.close()
    if private > goal:
        sys.exit(f"private memory {mib(private)} is over the goal of {mib(goal)}")


if __name__ == "__main__":
    main()
