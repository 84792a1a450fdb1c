#!/usr/bin/env python3
"""The agent's peak resident memory (VmHWM) while it reads and answers one
request of the largest accepted size (a 64 MiB body), for several kinds of
content. Each case runs in a fresh agent, so that its peak is its own.

    bench/request_memory.py [--binary build/release/cli/client/opsagent]
                            [--size 67108864] [--case NAME ...]

The agent connects to a loopback listener opened here; the request is sent,
its answer read and checked, and the agent's VmHWM read from /proc. The
table shows the idle peak before the request, the peak after it, the peak
as a multiple of the body size (the goal: at most 2x plus a few MiB), and
the resident size a second after the answer.
"""
import argparse
import sys
import time

import benchlib

MiB = 1 << 20


def pad_string(size, fixed, unit):
    """The JSON string (quotes included) that brings a body of `fixed` other
    bytes to `size` bytes, made of repeats of `unit` (raw JSON bytes)."""
    room = size - fixed - 2
    if room < 0:
        sys.exit(f"body size {size} is too small for this case")
    body = unit * (room // len(unit))
    body += b"a" * (room - len(body))
    return b'"' + body + b'"'


def ping_with(params_for):
    """A ping whose params, made by `params_for(room)`, fill the body."""
    def build(size):
        head = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":'
        return head + params_for(size - len(head) - 1) + b"}"
    return build


def scan_with(params_for):
    def build(size):
        head = b'{"jsonrpc":"2.0","id":1,"method":"process.scan","params":'
        return head + params_for(size - len(head) - 1) + b"}"
    return build


def many_values(room):
    # Close to the reader's limit of 1048576 values, then padding.
    items = b"[" + b",".join([b"0"] * 1_000_000) + b","
    return items + pad_string(room, len(items) + 1, b"x") + b"]"


def deep(room):
    depth = 9_000
    head = b'[' * depth
    return head + pad_string(room, 2 * depth, b"x") + b']' * depth


def many_members(room):
    # 500,000 members of one object, each a distinct short name.
    items = b"{" + b",".join(b'"k%d":0' % i for i in range(500_000)) + b',"pad":'
    return items + pad_string(room, len(items) + 1, b"x") + b"}"


def scan_padded(room):
    head = b'{"rule":{"pids":[1]},"pad":'
    return head + pad_string(room, len(head) + 1, b"<") + b"}"


def scan_rule(field, unit):
    """Scan params of one rule whose `field` text, made of `unit`, fills the body."""
    def params(room):
        head = b'{"rule":{"cmd_line_rules":[{"' + field + b'":'
        tail = b'}]}}'
        return head + pad_string(room, len(head) + len(tail), unit) + tail
    return params


def long_id(size):
    head = b'{"jsonrpc":"2.0","method":"ping","id":'
    return head + pad_string(size, len(head) + 1, b"a") + b"}"


def scan_rules(room):
    rule = b'{"process_name":"no-such-process"}'
    items = b'{"rule":{"cmd_line_rules":[' + b",".join([rule] * 400_000) + b']},"pad":'
    return items + pad_string(room, len(items) + 1, b"x") + b"}"


CASES = {
    "ping-letters": ping_with(lambda room: pad_string(room, 0, b"a")),
    "ping-lt": ping_with(lambda room: pad_string(room, 0, b"<")),
    "ping-invalid-utf8": ping_with(lambda room: pad_string(room, 0, b"\xff")),
    "ping-escapes": ping_with(lambda room: pad_string(room, 0, b"\\u00e9")),
    "ping-many-values": ping_with(many_values),
    "ping-many-members": ping_with(many_members),
    "ping-deep": ping_with(deep),
    "ping-long-id": long_id,
    "scan-padded": scan_with(scan_padded),
    "scan-long-keyword": scan_with(scan_rule(b"arg_keyword", b"a")),
    "scan-long-name": scan_with(scan_rule(b"process_name", b"a")),
    "scan-invalid-keyword": scan_with(scan_rule(b"arg_keyword", b"\xff")),
    "scan-many-rules": scan_with(scan_rules),
}


def run_case(binary, name, size):
    """The agent's idle peak, its peak after the request, its resident size
    a second after the answer (kB) and the seconds from sending to the answer."""
    body = CASES[name](size)
    assert len(body) == size, (name, len(body))
    server = benchlib.Server()
    agent = benchlib.Agent(binary, server.addr)
    try:
        conn = server.accept()
        time.sleep(0.2)
        idle = agent.counts()["hwm_kb"]
        start = time.monotonic()
        conn.send(b"Content-Length: %d\r\n\r\n" % size + body)
        del body
        msg = conn.read_message(timeout=300)
        took = time.monotonic() - start
        if "error" in msg:
            raise RuntimeError(f"{name}: answered with an error: {msg['error']}")
        if name.startswith("ping") and msg.get("result") != "pong":
            raise RuntimeError(f"{name}: unexpected answer {str(msg)[:200]}")
        # What stays resident once the request is done with.
        time.sleep(1)
        counts = agent.counts()
        conn.close()
        return idle, counts["hwm_kb"], counts["rss_kb"], took
    finally:
        agent.stop()
        server.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=benchlib.DEFAULT_BINARY)
    p.add_argument("--size", type=int, default=64 * MiB, help="body size in bytes (default: the largest accepted)")
    p.add_argument("--case", action="append", choices=sorted(CASES), help="run only these cases")
    args = p.parse_args()
    benchlib.check_binary(args.binary)
    print(f"body {args.size / MiB:.1f} MiB; peaks in MiB (VmHWM)")
    print(f"{'case':<20} {'idle':>7} {'peak':>8} {'x body':>7} {'after':>7} {'time s':>7}")
    for name in args.case or CASES:
        idle, peak, rss, took = run_case(args.binary, name, args.size)
        print(f"{name:<20} {idle / 1024:7.1f} {peak / 1024:8.1f} {peak * 1024 / args.size:7.2f} "
              f"{rss / 1024:7.1f} {took:7.2f}", flush=True)


if __name__ == "__main__":
    main()
