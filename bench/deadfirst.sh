#!/usr/bin/env bash
# The time to an article taken when the server's first address is a black hole, against
# a connection to its live address alone, in turn, in a network namespace of its own:
# nftables drops the packets to ::1, a hosts file names news.test as ::1 and 127.0.0.2,
# and a small server on 127.0.0.2 greets 50 ms after each connection, as a real one does.
#   bench/deadfirst.sh BENCHDIR RNEWS RUNS     (as root, with nft and unshare)
# Prints "SECONDS-LIVE SECONDS-DEADFIRST", each the median of RUNS.
set -euo pipefail
b=$1 rnews=$2 runs=$3
exec unshare -n -m bash -s "$b" "$rnews" "$runs" <<'INSIDE'
set -euo pipefail
b=$1 rnews=$2 runs=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
ip link set lo up
mount --make-rprivate /
printf '127.0.0.1 localhost\n::1 news.test\n127.0.0.2 news.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
nft -f - <<'NFT'
table inet t {
  chain out {
    type filter hook output priority 0;
    ip6 daddr ::1 tcp dport 1119 drop
  }
}
NFT
python3 - <<'PY' &
import socket, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.2", 1119))
s.listen(16)
def talk(c):
    time.sleep(0.05)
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
            c.sendall(b"240 ok\r\n")
        elif line.startswith(b"QUIT"):
            c.sendall(b"205 bye\r\n")
            break
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=talk, args=(c,), daemon=True).start()
PY
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.2/1119) 2>/dev/null && break; sleep 0.1; done
printf 'body\n' >"$work/in"
one() {
  NNTPSERVER=$1 RNEWS_KEEP=0 NETRC=/nonexistent XDG_STATE_HOME="$work/state" \
    "$b/measure" "$rnews" -fa@example.net -sbench -nlocal.test <"$work/in" 2>&1 >/dev/null |
    tail -n 1 | cut -d' ' -f1
}
: >"$work/live"; : >"$work/dead"
for _ in $(seq "$runs"); do
  one 127.0.0.2:1119 >>"$work/live"
  one news.test:1119 >>"$work/dead"
done
median() { sort -g "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "$(median "$work/live") $(median "$work/dead")"
INSIDE
