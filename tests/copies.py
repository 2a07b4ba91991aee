#!/usr/bin/env python3
# Prints how many articles of the group test.quorvel on the local INN have the subject
# given, among its newest fifty: read back over NNTP, as a reader would.
import socket
import sys

s = socket.create_connection(("127.0.0.1", 119), 10)
f = s.makefile("rb")


def cmd(c):
    s.sendall(c.encode() + b"\r\n")
    return f.readline()


f.readline()
cmd("MODE READER")
r = cmd("GROUP test.quorvel").split()
low, high = int(r[2]), int(r[3])
want = ("Subject: " + sys.argv[1]).encode()
hits = 0
for n in range(max(low, high - 50), high + 1):
    if cmd("HEAD %d" % n).startswith(b"221"):
        while True:
            line = f.readline()
            if line in (b".\r\n", b""):
                break
            hits += line.rstrip(b"\r\n") == want
print(hits)
