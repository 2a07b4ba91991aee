#!/usr/bin/python3
# What two readers of netrc files that quorvel did not write make of one: Python's netrc
# module, and curl logging in to a local HTTP server that records the Basic header.
#   netrcpeers.py FILE HOST   prints "python LOGIN PASSWORD" and "curl LOGIN PASSWORD",
#   each value in repr(), or "none" where a reader finds no login for HOST.
import base64
import http.server
import netrc
import subprocess
import sys
import threading

path, host = sys.argv[1], sys.argv[2]

try:
    found = netrc.netrc(path).authenticators(host)
except (netrc.NetrcParseError, OSError):
    found = None
print("python", "none" if found is None else "%r %r" % (found[0], found[2]))

got = []


class Record(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        got.append(self.headers.get("Authorization"))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Record)
threading.Thread(target=server.handle_request, daemon=True).start()
port = server.server_address[1]
subprocess.run(["curl", "-s", "--max-time", "5", "--netrc-file", path, "--resolve",
                "%s:%d:127.0.0.1" % (host, port), "http://%s:%d/" % (host, port)],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
auth = got[0] if got else None
if not auth or not auth.startswith("Basic "):
    print("curl none")
else:
    login, _, password = base64.b64decode(auth[6:]).decode("latin-1").partition(":")
    print("curl %r %r" % (login, password))
