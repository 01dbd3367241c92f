#!/usr/bin/env python3
"""Multicast peer for the transport tests, written with the standard socket
module only. Joins GROUP:PORT, prints "ready", then answers every datagram that
starts with b"PING" with b"PONG" plus the rest of it, sent to the group. Exits
with 0 after COUNT answers, with 1 when nothing arrives for 10 s.

    multicast_peer.py GROUP PORT COUNT
"""
import socket
import struct
import sys


def main():
    group, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", port))
    membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.settimeout(10)
    print("ready", flush=True)
    answered = 0
    while answered < count:
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            return 1
        if data.startswith(b"PING"):
            sock.sendto(b"PONG" + data[4:], (group, port))
            answered += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
