#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (run from anywhere)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
PROG, VERS = 0x20000999, 1


def u(*values):
    return b"".join(struct.pack(">I", v & 0xFFFFFFFF) for v in values)


def opaque(data):
    return u(len(data)) + data + b"\0" * (-len(data) % 4)


def unix_cred(machine=b"host", uid=1000, gid=1000, gids=(4, 24)):
    return u(0x5eed) + opaque(machine) + u(uid, gid, len(gids), *gids)


def call(proc, args=b"", prog=PROG, vers=VERS, cred=None, xid=0x1234):
    c = u(0, 0) if cred is None else u(1) + opaque(cred)
    return u(xid, 0, 2, prog, vers, proc) + c + u(0, 0) + args


def lst(values):
    out = b""
    for v in values:
        out += u(1, v)
    return out + u(0)


def record(body, fragments=1):
    out, step = b"", max(4, len(body) // fragments)
    pieces = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, p in enumerate(pieces):
        out += u(len(p) | (0x80000000 if i == len(pieces) - 1 else 0)) + p
    return out


results = opaque(b"ok") + u(2, 7, 9) + lst([5])


def reply(stat=0, accept=0, body=results, verf=(0, b"")):
    head = u(0x1234, 1)
    if stat == 0:
        return head + u(0, verf[0]) + opaque(verf[1]) + u(accept) + (body if accept == 0 else u(1, 3) if accept == 2 else b"")
    return head + u(1) + (u(0, 2, 2) if accept == 0 else u(1, 5))


service_calls = [
    call(0), call(1, opaque(b"hello")), call(2, u(3, 1, 2, 3)), call(3, lst([1, 2, 3])),
    call(4, cred=unix_cred()), call(4), call(9), call(1, prog=PROG + 1), call(1, vers=7),
]
pmap_args = lambda p, v, prot, port: u(p, v, prot, port)
pmap_calls = [
    call(0, prog=100000, vers=2), call(1, pmap_args(0x20000777, 1, 17, 999), 100000, 2),
    call(2, pmap_args(0x20000777, 1, 17, 0), 100000, 2), call(3, pmap_args(PROG, 1, 17, 0), 100000, 2),
    call(4, prog=100000, vers=2),
    call(5, u(PROG, 1, 1) + opaque(opaque(b"hi")), 100000, 2),
    call(5, u(PROG, 1, 1) + opaque(b""), 100000, 2, cred=unix_cred()),
]
# CALLITs whose arguments do not decode: a count (100) past the end of the
# datagram, and 9,500 argument bytes (over the 9,000 allowed, and cut at a
# UDP transport's 8,800).
short_callit = call(5, u(0x20000099, 1, 0, 100), 100000, 2)
long_callit = call(5, u(PROG, 1, 1) + opaque(b"\x5a" * 9500), 100000, 2)
fifo_msg = lambda payload: u(len(payload) + 4) + payload
listing = (b"total 12\r\n-rw-r--r--   1 owner group    1234 Jan  5 12:00 file.txt\r\n"
           b"drwxr-xr-x   2 0     0        4096 Dec 31  2025 dir name\r\n"
           b"lrwxrwxrwx 1 a b 7 Mar 10 09:15 link -> file\r\n")


def ptp(control, length, tail=b""):
    head = struct.pack(">HH", 1, 1) + b"_DFLT".ljust(16, b"\0") + bytes([1, 1]) + b"\0\1\2\3\4\5" + \
        struct.pack(">HHB", 1, 7, control) + b"\0" + bytes([0, 0x20])
    head = head.ljust(40, b"\0")
    return (head + tail).ljust(length, b"\0")


corpora = {
    "callmsg": [call(1, cred=unix_cred()), call(0), u(1, 0, 2, 100000, 2, 4, 1) + opaque(unix_cred()) + u(2) + opaque(b"\1\2\3\4\5\6\7\0")],
    "replymsg": [reply(), reply(0, 2), reply(0, 1), reply(1, 0), reply(1, 1), reply(verf=(2, b"shortverf"))],
    "authunix": [unix_cred(), unix_cred(b"", 0, 0, ()), unix_cred(b"x" * 255, 1, 2, range(16))],
    "record_stream": [b"\x05" + record(call(1, opaque(b"abc") + u(2, 1, 2))) * 2,
                      b"\x33" + record(call(1, opaque(b"hello world") + u(0), cred=unix_cred()), 4)],
    "svc_udp": service_calls,
    "svc_tcp": [b"\x07" + record(c) for c in service_calls] + [b"\x01" + record(call(1, opaque(b"x")), 3) + record(call(0))],
    "svc_pipe": service_calls,
    # First byte: 0 over UDP, 1 from elsewhere, 2 over TCP.
    "pmap_service": [b"\0" + c for c in pmap_calls] + [b"\1" + pmap_calls[1]] +
                    [b"\2" + c for c in pmap_calls[4:]] +
                    [arrival + c for c in (short_callit, long_callit) for arrival in (b"\0", b"\2")],
    "clnt_udp": [b"\0" + reply(), b"\0" + reply(0, 2), b"\0" + reply(1, 1), b"\1" + reply()],
    # The last: a reply cut short, then a header word 0 (framing lost for good).
    "clnt_tcp": [b"\0" + record(reply()), b"\0" + record(reply(), 3), b"\0" + record(reply(1, 1)),
                 b"\0" + record(u(0, 1, 1)) + u(0)],
    "multicall_reply": [b"\0" + reply(body=u(PROG) + opaque(results)), b"\0" + reply(0, 1)],
    "fifo_receive": [b"\x01" + fifo_msg(b"hello") + fifo_msg(b"x" * 40), b"\x06" + fifo_msg(b"abc"),
                     b"\x05" + u(3) + fifo_msg(b"y"), b"\x02" + fifo_msg(b"z" * 300)],
    "ftp_reply": [b"\x09" + b"220-Welcome\r\n220 ready\r\n", b"\x01" + b"229 Entering Extended Passive Mode (|||50123|)\r\n",
                  b"\x03" + b"550 No such file\r\n150 Opening\r\n226 done\r\n"],
    "ftp_listing": [listing, b"total 0\n", b"garbage line\n"],
    "ptp_clock": [bytes([0x83, 62]) + ptp(0, 124) + bytes([0x83, 26]) + ptp(2, 52) +
                  bytes([0x88, 62]) + ptp(0, 124) + bytes([0x08, 30]) + ptp(3, 60),
                  bytes([0x08, 62]) + ptp(0, 124, b"\0" * 84) + bytes([0x08, 61]) + ptp(0, 123)],
    "ptp_messages": [ptp(0, 124), ptp(2, 52), ptp(3, 60), ptp(4, 60, b"\1" + b"\0\1\2\3\4\5" + struct.pack(">Hhh", 1, 0, 0) + bytes([0, 7]))],
}

for target, seeds in corpora.items():
    directory = os.path.join(here, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(directory, "seed%02d" % i), "wb") as f:
            f.write(seed)
