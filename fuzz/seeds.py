#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/, from
the test fixtures, a few examples written here and a few files of this
machine's process file system (no process environments: the fixtures' stand
in for those). The rpc target's corpus is kept as it is.

    fuzz/seeds.py            rewrite every corpus but rpc's
    fuzz/seeds.py TARGET...  rewrite only these corpora
    fuzz/seeds.py --pack DIR print DIR packed as a scan_tree_fuzz input
                             (to stdout, for making a reproducer by hand)

Run as root: the netlink seeds are real replies of the kernel, taken in a
network namespace of their own (made with unshare and ip) that holds only
documentation addresses.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
PROCFS = os.path.join(REPO, "pkg", "procfs", "testdata")
TESTS = os.path.join(REPO, "tests", "testdata")


def write_corpus(target, seeds):
    """`seeds`: name -> bytes."""
    d = os.path.join(CORPUS, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def read(path, limit=None):
    with open(path, "rb") as f:
        data = f.read()
    if limit is not None:
        data = b"".join(data.splitlines(keepends=True)[:limit])
    return data


# --- json and records ---

JSON_SEEDS = [
    b'{"jsonrpc":"2.0","id":1,"method":"ping"}',
    b'{ "b" : 1 , "a" : [ 1.50 , -0 , 1E+3 , 2e-0 ], "a": {"z":null,"Z":true} }',
    b'"\\u003c\\/\\"\\\\\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\ud83d\\u0041"',
    b'["\xc0\xaf", "ok\xe2\x82\xac", "\xff", "\\\\\\"]"]',
    b'[[[[[[[[[[{"x":[{}]}]]]]]]]]]]',
    b'123456789012345678901234567890 trailing',
    b'{"METHOD":1,"method":2,"\\u004dethod":3,"\xe2\x84\xaa":4}',
    b'[true,false,null,-0.0e-0,0,1e400]',
]

RECORDS_SEEDS = [
    b'null',
    b'{}',
    b'{"rule":null}',
    b'{"RULE":{"PIDS":[1,2]}}',
    b'{"rule":{"pids":[7,-2147483648,2147483647],"cmd_line_rules":[{"process_name":"Nginx","arg_keyword":"-c"},{}]},"x":1}',
    b'{"rule":{"cmd_line_rules":[{"Process_Name":"a","process_name":"b","PROCESS_NAME":"c"}],"pids":null}}',
    b'{"rule":{"pid\xc5\xbf":[5],"cmd_line_rules":[{"arg_keyword":"\\u00e9\xff"}]}}',
    b'{"rule":{"pids":[2147483648]}}',
    b'{"rule":{"pids":[1.0]}}',
    b'{"rule":[]}',
]


# --- what agents send the server ---

def frame(body, extra=b""):
    return b"Content-Length: %d\r\n%s\r\n" % (len(body), extra) + body


HEARTBEAT = b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1700000000,"client_id":"cli-client-1","load":0}}'
OS_INFO = b'{"id":1,"result":{"hostname":"web-1","os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"}'
SCAN = (b'{"id":2,"result":{"processes":[{"pid":1,"name":"init","cmdline":"/sbin/init",'
        b'"cpu_percent":0.25,"memory_percent":0.033333335,"status":"sleep",'
        b'"create_time":1700000005000,"connections":null},{"pid":42,"name":"web\\u003c\\u0026\\u003e",'
        b'"cmdline":"web -c x","cpu_percent":150,"memory_percent":12.96,"status":"running",'
        b'"create_time":1700000010999,"connections":[{"fd":3,"family":2,"type":1,'
        b'"localaddr":{"ip":"192.0.2.2","port":8080},"remoteaddr":{"ip":"0.0.0.0","port":0},'
        b'"status":"LISTEN"},{"fd":4,"family":1,"type":1,"localaddr":{"ip":"192.0.2.2","port":0},'
        b'"remoteaddr":{"ip":"","port":0},"status":"NONE"}]}]},"jsonrpc":"2.0"}')

AGENT_STREAMS = {
    # a session as an agent holds it: answers, then heartbeats
    "session": frame(OS_INFO) + frame(HEARTBEAT) + frame(SCAN) + frame(HEARTBEAT),
    "empty_scan": frame(b'{"id":3,"result":{"processes":null},"jsonrpc":"2.0"}'),
    "errors": frame(b'{"id":4,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"}')
    + frame(b'{"id":5,"error":{"code":-32603,"message":"m","data":{"b":[1,2],"a":null}}}'),
    "odd_ids": frame(b'{"id":"a7","result":"pong"}') + frame(b'{"ID":null,"RESULT":[]}')
    + frame(b'{"id":18446744073709551615,"result":1}') + frame(b'{"id":-1,"result":1}'),
    "letter_case": frame(b'{"id":6,"result":{"HOSTNAME":"h","Cpus":2,"extra":{}}}')
    + frame(b'{"jsonrpc":"2.0","method":"system.heartbeat","params":{"CLIENT_ID":"c","timestamp":null}}'),
    "figures": frame(b'{"id":7,"result":{"processes":[{"cpu_percent":1e400,"memory_percent":3.5e38}]}}')
    + frame(b'{"id":8,"result":{"processes":[{"cpu_percent":-0,"memory_percent":1e-46,"pid":2147483647}]}}'),
    "requests": frame(b'{"jsonrpc":"2.0","id":9,"method":"ping"}')
    + frame(b'{"jsonrpc":"2.0","method":"other","params":[1]}')
    + frame(b'[{"id":1,"result":1}]'),
    "wrong_shapes": frame(b'{"id":10,"result":{"processes":{}}}')
    + frame(b'{"id":11,"result":{"processes":[{"connections":[{"fd":-1}]}]}}')
    + frame(b'{"id":12,"result":"pong"}'),
    "headers": frame(OS_INFO, b"Content-Type: application/json\r\n")
    + b"X: 1\r\n" * 99 + frame(HEARTBEAT),
    "too_many_header_lines": b"X: 1\r\n" * 101 + frame(HEARTBEAT),
    "bad_line_ending": b"Content-Length: 2\rX\n\r\n{}",
    "body_cut_short": b"Content-Length: 100\r\n\r\n" + OS_INFO[:50],
    "over_the_body_bound": b"Content-Length: 67108865\r\n\r\n{}",
}


def agent_messages_seeds():
    """The first byte sets the largest piece the parser is handed."""
    seeds = {}
    for name, stream in AGENT_STREAMS.items():
        seeds[name] = b"\x00" + stream
        seeds[name + "_small_pieces"] = b"\x07" + stream
    return seeds


# --- the process file system's files ---

def own_files():
    """A few files of this machine: the process running this script."""
    files = {}
    for name in ("stat", "status", "statm", "cmdline", "cgroup"):
        files["self_" + name] = read("/proc/self/" + name)
    for name in ("meminfo", "stat", "uptime"):
        files["host_" + name] = read("/proc/" + name)
    return files


def procfs_files_seeds():
    sel = {"stat": 0, "status": 1, "statm": 2, "cmdline": 3, "meminfo": 4, "host_stat": 5,
           "uptime": 6, "container": 7}
    seeds = {}

    def add(kind, name, data):
        seeds[f"{kind}_{name}"] = bytes([sel[kind]]) + data

    proc = os.path.join(PROCFS, "proc")
    for pid in sorted(os.listdir(proc)):
        d = os.path.join(proc, pid)
        if not pid.isdigit():
            continue
        for kind in ("stat", "status", "statm", "cmdline"):
            p = os.path.join(d, kind)
            if os.path.isfile(p):
                add(kind, "fixture" + pid, read(p))
    add("meminfo", "fixture", read(os.path.join(proc, "meminfo")))
    add("host_stat", "fixture", read(os.path.join(proc, "stat")))
    add("uptime", "fixture", read(os.path.join(proc, "uptime")))
    own = own_files()
    for kind in ("stat", "status", "statm", "cmdline"):
        add(kind, "live", own["self_" + kind])
    add("meminfo", "live", own["host_meminfo"])
    add("host_stat", "live", own["host_stat"])
    add("uptime", "live", own["host_uptime"])
    environ = read(os.path.join(PROCFS, "guest", "proc", "1", "environ"))
    os_release = read(os.path.join(PROCFS, "etc", "os-release"))
    add("container", "fixture", environ + b"\x1e" + read(os.path.join(proc, "self", "cgroup")) +
        b"\x1e" + os_release)
    seeds["container_live"] = bytes([0x80 | sel["container"]]) + environ + b"\x1e" + \
        own["self_cgroup"] + b"\x1e" + b'NAME="Debian"\nID=debian\n'
    # os-release texts as the host's facts read them: after two empty parts.
    facts = os.path.join(REPO, "cli", "client", "handler", "facts", "testdata")
    for name in ("etc-quoted", "etc-missing-keys", "usr-lib"):
        add("container", "os_release_" + name.replace("-", "_"),
            b"\x1e\x1e" + read(os.path.join(facts, name, "os-release")))
    add("container", "os_release_tests",
        b"\x1e\x1e" + read(os.path.join(TESTS, "etc", "os-release")))
    add("container", "os_release_escapes",
        b"\x1e\x1e# c\r\n ID = 'single' \r\nID=\"a\\\"b\\$c\\`d\\\\e\\x\"\r\n"
        b"VERSION_ID=1\\ 2'3'\"4\"\nPRETTY_NAME=\"open 'quote\nVERSION_ID=\\")
    add("container", "machine_id", b"\x1e\x1e" + read(os.path.join(TESTS, "etc", "machine-id")))
    seeds["stat_name_with_blanks"] = bytes([0]) + \
        b"7 (a b) c) R 1 7 7 0 -1 4194560 1 0 0 0 5 6 0 0 20 0 1 0 300 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 9 0 0\n"
    return seeds


def socket_tables_seeds():
    seeds = {}
    tables = ["tcp", "tcp6", "udp", "udp6", "unix"]
    proc = os.path.join(PROCFS, "proc")
    for pid in sorted(os.listdir(proc)):
        net = os.path.join(proc, pid, "net")
        if not os.path.isdir(net):
            continue
        for i, t in enumerate(tables):
            p = os.path.join(net, t)
            if os.path.isfile(p):
                seeds[f"{t}_fixture{pid}"] = bytes([i]) + read(p)
    for i, t in enumerate(tables):
        p = "/proc/net/" + t
        if os.path.isfile(p):
            seeds[f"{t}_live"] = bytes([i]) + read(p, limit=12)
    for n, word in enumerate([b"0100007F:1F90", b"00000000000000000000000000000000:0016",
                              b"0000000000000000FFFF00000100007F:C350",
                              b"B80D0120000000000000000001000000:01BB", b"7F:FFFF"]):
        seeds[f"addr{n}"] = bytes([5]) + word
    return seeds


# --- netlink ---

CAPTURE = r'''
import socket, struct, sys
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.bind((0, 0))
req = struct.pack("=IHHII", 24, 22, 0x301, 1, 0) + struct.pack("=BBBBI", 0, 0, 0, 0, 0)
s.sendto(req, (0, 0))
out = []
done = False
while not done:
    d = s.recv(65536)
    out.append(d)
    at = 0
    while at + 16 <= len(d):
        n, typ = struct.unpack_from("=IH", d, at)
        done = done or typ == 3
        at += max(16, (n + 3) & ~3)
sys.stdout.buffer.write(struct.pack("=I", len(out)))
for d in out:
    sys.stdout.buffer.write(struct.pack("=I", len(d)) + d)
'''


def captured_dump():
    """The datagrams of one real address dump in a fresh network namespace."""
    script = ("ip link set lo up && (ip link add d0 type dummy 2>/dev/null || ip link add d0 type bridge) && "
              "ip addr add 192.0.2.10/24 dev d0 && ip addr add 2001:db8::10/64 dev d0 && "
              "ip addr add 198.51.100.1 peer 198.51.100.2 dev d0 && "
              f"exec {sys.executable} -c '{CAPTURE}'")
    out = subprocess.run(["unshare", "-n", "sh", "-c", script], check=True,
                         stdout=subprocess.PIPE).stdout
    (count,) = struct.unpack_from("=I", out, 0)
    at, grams = 4, []
    for _ in range(count):
        (n,) = struct.unpack_from("=I", out, at)
        grams.append(out[at + 4:at + 4 + n])
        at += 4 + n
    return grams


def netlink_seeds():
    seeds = {}
    for i, d in enumerate(captured_dump()):
        seeds[f"dump{i}"] = d
    hdr = lambda typ, body: struct.pack("=IHHII", 16 + len(body), typ, 2, 7, 4242) + body
    seeds["done_status"] = hdr(3, struct.pack("=i", -1))
    seeds["ack_then_done"] = hdr(2, struct.pack("=i", 0) + b"\0" * 16) + hdr(3, b"")
    return seeds


# --- whole trees ---

def pack(root):
    """A folder as a scan_tree_fuzz input: entries of kind, name, size, content."""
    out = bytearray()

    def entry(kind, name, content):
        name = name.encode()
        if len(name) > 255 or len(content) >= 1 << 24:
            return
        out.extend(bytes([kind, len(name)]) + name + len(content).to_bytes(3, "little") + content)

    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                entry(2, rel, os.readlink(path).encode())
            elif os.path.isdir(path):
                entry(1, rel, b"")
            else:
                entry(0, rel, read(path))
    return bytes(out)


def live_tree(root):
    """This script's own process and the host files, as a small tree."""
    proc = os.path.join(root, "proc")
    pid = os.path.join(proc, str(os.getpid()))
    os.makedirs(os.path.join(pid, "fd"))
    os.makedirs(os.path.join(pid, "net"))
    own = own_files()
    for name in ("stat", "status", "statm", "cmdline"):
        with open(os.path.join(pid, name), "wb") as f:
            f.write(own["self_" + name])
    for name in ("meminfo", "stat", "uptime"):
        with open(os.path.join(proc, name), "wb") as f:
            f.write(own["host_" + name])
    os.makedirs(os.path.join(proc, "self"))
    with open(os.path.join(proc, "self", "cgroup"), "wb") as f:
        f.write(own["self_cgroup"])
    os.symlink(os.readlink("/proc/self/exe"), os.path.join(pid, "exe"))
    os.makedirs(os.path.join(pid, "ns"))
    os.symlink(os.readlink("/proc/self/ns/net"), os.path.join(pid, "ns", "net"))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    try:
        for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                os.symlink(target, os.path.join(pid, "fd", str(fd)))
        inode = os.readlink(f"/proc/self/fd/{listener.fileno()}")[len("socket:["):-1].encode()
        for t in ("tcp", "tcp6", "udp", "udp6", "unix"):
            lines = read("/proc/self/net/" + t).splitlines(keepends=True)
            keep = lines[:6] + [l for l in lines if inode in l.split()]
            with open(os.path.join(pid, "net", t), "wb") as f:
                f.write(b"".join(keep))
    finally:
        listener.close()


def scan_tree_seeds():
    import tempfile
    seeds = {}
    for name, src in (("fixture_procfs", PROCFS), ("fixture_guest", os.path.join(PROCFS, "guest")),
                      ("fixture_tests", TESTS)):
        tmp = tempfile.mkdtemp()
        try:
            shutil.copytree(os.path.join(src, "proc"), os.path.join(tmp, "proc"), symlinks=True)
            if os.path.isdir(os.path.join(src, "etc")):
                shutil.copytree(os.path.join(src, "etc"), os.path.join(tmp, "etc"), symlinks=True)
            seeds[name] = pack(tmp)
            # The same tree with every process that has a net folder in one
            # network namespace, so that the scan reads its tables once.
            proc = os.path.join(tmp, "proc")
            linked = False
            for pid in os.listdir(proc):
                if pid.isdigit() and os.path.isdir(os.path.join(proc, pid, "net")):
                    os.makedirs(os.path.join(proc, pid, "ns"), exist_ok=True)
                    os.symlink("net:[4026531840]", os.path.join(proc, pid, "ns", "net"))
                    linked = True
            if linked:
                seeds[name + "_netns"] = pack(tmp)
        finally:
            shutil.rmtree(tmp)
    tmp = tempfile.mkdtemp()
    try:
        live_tree(tmp)
        seeds["live"] = pack(tmp)
    finally:
        shutil.rmtree(tmp)
    return seeds


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--pack":
        sys.stdout.buffer.write(pack(sys.argv[2]))
        return
    corpora = {
        "json_fuzz": lambda: {f"seed{i}": s for i, s in enumerate(JSON_SEEDS)},
        "records_fuzz": lambda: {f"seed{i}": s for i, s in enumerate(RECORDS_SEEDS)},
        "agent_messages_fuzz": agent_messages_seeds,
        "procfs_files_fuzz": procfs_files_seeds,
        "socket_tables_fuzz": socket_tables_seeds,
        "netlink_fuzz": netlink_seeds,
        "scan_tree_fuzz": scan_tree_seeds,
    }
    targets = sys.argv[1:] or list(corpora)
    for t in targets:
        if t not in corpora:
            sys.exit(f"unknown target {t}; known: {' '.join(corpora)}")
    for t in targets:
        write_corpus(t, corpora[t]())


if __name__ == "__main__":
    main()
