#!/usr/bin/env python3
# Writes an article pair as an offline reader does: pair.py OUTBOX N FROM SUBJECT LINE,
# the header record three zero-padded fields of 150 bytes, for the group test.quorvel,
# and the body that one line.
import sys

out, n, sender, subject, body = sys.argv[1:6]


def field(s):
    b = s.encode()
    return b + b"\0" * (150 - len(b))


with open("%s/news%s.dat" % (out, n), "wb") as f:
    f.write(field(sender) + field(subject) + field("test.quorvel"))
with open("%s/news%s.txt" % (out, n), "wb") as f:
    f.write(body.encode() + b"\n")
