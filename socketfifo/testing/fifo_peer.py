#!/usr/bin/env python3
"""An independent socket FIFO peer for the tests, written with plain sockets.

Wire format: a 4-byte big-endian total length L (the 4 bytes included), then
L - 4 payload bytes; a receiver accepts 5 <= L <= 0xA00004.

For each size given, the peer reads one message, checks that its payload is
pattern(size, 0), then answers with pattern(size, 1). Exit status 0 means
every check passed; anything else is explained on stderr.

  fifo_peer.py listen SIZES        bind 127.0.0.1, print the port, accept one peer
  fifo_peer.py connect PORT SIZES  connect to 127.0.0.1:PORT
SIZES is a comma-separated list of payload sizes.
"""
import socket
import struct
import sys

MIN_LENGTH = 5
MAX_LENGTH = 0xA00004
TIMEOUT_S = 60


def pattern(size, seed):
    """Byte i is (((i + size) % 251) * 31 + seed) % 251, as the C++ tests make it."""
    cycle = bytes((k * 31 + seed) % 251 for k in range(251))
    offset = size % 251
    rotated = cycle[offset:] + cycle[:offset]
    return (rotated * (size // 251 + 1))[:size]


def recv_exactly(sock, count):
    chunks = []
    left = count
    while left:
        chunk = sock.recv(min(left, 1 << 20))
        if not chunk:
            raise EOFError("peer closed with %d of %d bytes missing" % (left, count))
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def exchange(sock, sizes):
    for index, size in enumerate(sizes):
        (length,) = struct.unpack(">I", recv_exactly(sock, 4))
        if not MIN_LENGTH <= length <= MAX_LENGTH:
            raise ValueError("message %d: length %d out of range" % (index, length))
        if length != size + 4:
            raise ValueError("message %d: length %d, expected %d" % (index, length, size + 4))
        payload = recv_exactly(sock, length - 4)
        if payload != pattern(size, 0):
            first = next(i for i, (a, b) in enumerate(zip(payload, pattern(size, 0))) if a != b)
            raise ValueError("message %d (%d bytes): payload differs at byte %d" % (index, size, first))
        reply = pattern(size, 1)
        sock.sendall(struct.pack(">I", len(reply) + 4) + reply)


def main(argv):
    if len(argv) == 3 and argv[1] == "listen":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT_S)
        print(listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        listener.close()
        sizes = argv[2]
    elif len(argv) == 4 and argv[1] == "connect":
        sock = socket.create_connection(("127.0.0.1", int(argv[2])), timeout=TIMEOUT_S)
        sizes = argv[3]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    sock.settimeout(TIMEOUT_S)
    try:
        exchange(sock, [int(s) for s in sizes.split(",") if s])
    except (OSError, EOFError, ValueError) as error:
        print("fifo_peer: %s" % error, file=sys.stderr)
        return 1
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
