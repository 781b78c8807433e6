#!/usr/bin/env python3
"""An old TFTP server for the fetch tests, on 127.0.0.1.

It serves plain read requests (RFC 1350, modes octet and netascii, 512-byte
blocks) from --dir and answers every request that carries RFC 2347 options
(as libcurl's always do) with error 4, "Illegal TFTP operation". Each read
request is recorded in --log as one line: "RRQ <file> <mode>" followed by
the option names, if any. --ready-file is written once the port is bound.
Binding is retried until --bind-timeout seconds pass (another test may hold
the port); exit status 2 means the port cannot be bound at all.
"""
import argparse
import errno
import os
import signal
import socket
import struct
import sys
import time

RRQ, DATA, ACK, ERROR = 1, 3, 4, 5


def netascii(data):
    return data.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")


def error_packet(code, text):
    return struct.pack("!HH", ERROR, code) + text.encode() + b"\0"


def send_file(peer, payload):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(1.0)
    try:
        block = 1
        offset = 0
        while True:
            chunk = payload[offset:offset + 512]
            packet = struct.pack("!HH", DATA, block & 0xFFFF) + chunk
            for _ in range(10):
                sock.sendto(packet, peer)
                try:
                    reply, addr = sock.recvfrom(1024)
                except socket.timeout:
                    continue
                if addr != peer or len(reply) < 4:
                    continue
                op, num = struct.unpack("!HH", reply[:4])
                if op == ACK and num == block & 0xFFFF:
                    break
                if op == ERROR:
                    return
            else:
                return
            if len(chunk) < 512:
                return
            offset += 512
            block += 1
    finally:
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=69)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--bind-timeout", type=float, default=60)
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    deadline = time.monotonic() + args.bind_timeout
    while True:
        try:
            sock.bind(("127.0.0.1", args.port))
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                sys.stderr.write("cannot bind port %d: %s\n" % (args.port, e))
                sys.exit(2)
            time.sleep(0.2)
    with open(args.ready_file, "w") as f:
        f.write("ready\n")

    while True:
        packet, peer = sock.recvfrom(2048)
        if len(packet) < 2 or struct.unpack("!H", packet[:2])[0] != RRQ:
            sock.sendto(error_packet(4, "Illegal TFTP operation"), peer)
            continue
        fields = packet[2:].split(b"\0")
        name = fields[0].decode("latin-1")
        mode = fields[1].decode("latin-1").lower() if len(fields) > 1 else ""
        options = [f.decode("latin-1") for f in fields[2:-1:2] if f]
        with open(args.log, "a") as f:
            f.write(" ".join(["RRQ", name, mode] + options) + "\n")
        if options:
            sock.sendto(error_packet(4, "Illegal TFTP operation"), peer)
            continue
        path = os.path.join(args.dir, name)
        try:
            with open(path, "rb") as f:
                payload = f.read()
        except OSError:
            sock.sendto(error_packet(1, "File not found"), peer)
            continue
        if mode == "netascii":
            payload = netascii(payload)
        send_file(peer, payload)


if __name__ == "__main__":
    main()
