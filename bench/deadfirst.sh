#!/usr/bin/env bash
# The time to an article taken when the server's first address is a black hole, against
# a connection to its live address alone, in turn, in a network namespace of its own:
# nftables drops the packets to ::1, a hosts file names news.test as ::1 and 127.0.0.2,
# and tests/nntpd.py on 127.0.0.2 greets 50 ms after each connection, as a real one does.
#   bench/deadfirst.sh BENCHDIR RNEWS RUNS     (as root, with nft and unshare)
# Prints "SECONDS-LIVE SECONDS-DEADFIRST", each the median of RUNS.
set -euo pipefail
b=$1 rnews=$2 runs=$3 src=$(cd "$(dirname "$0")/.." && pwd)
exec unshare -n -m bash -s "$b" "$rnews" "$runs" "$src" <<'INSIDE'
set -euo pipefail
b=$1 rnews=$2 runs=$3 src=$4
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
python3 "$src/tests/nntpd.py" 127.0.0.2 1119 >/dev/null &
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
