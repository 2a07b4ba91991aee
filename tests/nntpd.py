#!/usr/bin/python3
# A small news server for tests and the benchmark: on ADDR PORT it greets 50 ms after each
# connection, as a real server does, takes MODE READER, POST and the article, and QUIT;
# with CERT and KEY it speaks TLS from the first byte (nntps). Each article it stores
# adds a line to STORED, when given.
#   nntpd.py ADDR PORT [STORED [CERT KEY]]
import socket
import ssl
import sys
import threading
import time

addr, port = sys.argv[1], int(sys.argv[2])
stored = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
tls = None
if len(sys.argv) > 5:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[4], sys.argv[5])

s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(16)


def talk(c):
    try:
        time.sleep(0.05)
        if tls:
            c = tls.wrap_socket(c, server_side=True)
        f = c.makefile("rb")
        c.sendall(b"200 hi\r\n")
        for line in f:
            if line.startswith(b"MODE"):
                c.sendall(b"200 reader\r\n")
            elif line.startswith(b"POST"):
                c.sendall(b"340 go\r\n")
                for body in f:
                    if body == b".\r\n":
                        break
                if stored:
                    with open(stored, "a") as out:
                        out.write("article\n")
                c.sendall(b"240 ok\r\n")
            elif line.startswith(b"QUIT"):
                c.sendall(b"205 bye\r\n")
                break
            else:
                c.sendall(b"500 what\r\n")
    except (OSError, ssl.SSLError):
        pass
    c.close()


print("ready", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=talk, args=(c,), daemon=True).start()
