#!/usr/bin/env python3
"""The agent's idle cost: resident memory, CPU time, threads and descriptors
after it has been connected and idle (heartbeats only) for a while.

    bench/idle_cost.py [--binary build/release/cli/client/opsagent] [--seconds 60]
"""
import argparse
import os
import socket
import subprocess
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "cli", "client", "opsagent"))
    p.add_argument("--seconds", type=float, default=60)
    args = p.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    addr = "127.0.0.1:%d" % listener.getsockname()[1]
    agent = subprocess.Popen([args.binary, "-server", addr], stderr=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        time.sleep(args.seconds)
        status = dict(line.split(":", 1) for line in open(f"/proc/{agent.pid}/status"))
        stat = open(f"/proc/{agent.pid}/stat").read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(stat[11]) + int(stat[12])) / ticks
        fds = len(os.listdir(f"/proc/{agent.pid}/fd"))
        print(f"after {args.seconds:.0f} s connected and idle: VmRSS {status['VmRSS'].strip()}, "
              f"VmHWM {status['VmHWM'].strip()}, CPU time {cpu:.2f} s (user+system), "
              f"threads {status['Threads'].strip()}, descriptors {fds}")
        conn.close()
    finally:
        agent.terminate()
        agent.wait(10)


if __name__ == "__main__":
    main()
