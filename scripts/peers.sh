#!/usr/bin/env bash
# Runs two more news servers beside INN for the tests, as root on Debian: sn's snntpd on
# 127.0.0.1:2119 and leafnode on 127.0.0.1:3119. Both packages declare a conflict with
# inn2, so they are not installed: they are fetched with apt-get download, unpacked in
# $peers, and each is started per connection by a small accept loop. sn keeps its spool
# where SNROOT says; leafnode runs in a mount namespace of its own, with its own
# /etc/news and /var/spool/news bind-mounted there, so INN's files are never touched.
#   peers.sh start   fetch when missing, set up fresh spools, start both
#   peers.sh stop    stop both
# leafnode only queues what it takes: its queue is $peers/leafnode-spool/out.going.
set -euo pipefail
. "$(dirname "$0")/ports.sh"
peers=/var/lib/quorvel-test/peers

fetch() {
  mkdir -p "$peers/pkg"
  (cd "$peers/pkg" && [ -n "$(ls ./*.deb 2>/dev/null)" ] ||
    { apt-get update -q >/dev/null; apt-get download sn leafnode >/dev/null 2>&1; })
  for deb in "$peers"/pkg/sn_*.deb "$peers"/pkg/leafnode_*.deb; do
    name=$(basename "$deb" | cut -d_ -f1)
    [ -d "$peers/$name" ] || dpkg-deb -x "$deb" "$peers/$name"
  done
  # The accept loop: one server process a connection, the socket its input and output.
  [ -x "$peers/acceptloop" ] || cat >"$peers/acceptloop.c" <<'C'
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in sa = {0};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(atoi(argv[1]));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (argc < 3 || bind(l, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(l, 16) < 0)
        return 1;
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int c = accept(l, 0, 0);
        if (c < 0)
            continue;
        if (fork() == 0) {
            close(l);
            dup2(c, 0);
            dup2(c, 1);
            close(c);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        close(c);
    }
}
C
  [ -x "$peers/acceptloop" ] || cc -O2 -o "$peers/acceptloop" "$peers/acceptloop.c"
}

start() {
  if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
    echo "peers.sh: the test servers need root on Debian" >&2
    exit 1
  fi
  fetch
  stop
  # sn: a local group test.quorvel, posting allowed, .SNPOST in the spool as snntpd
  # wants it.
  rm -rf "$peers/sn-spool"
  mkdir -p "$peers/sn-spool"
  SNROOT="$peers/sn-spool" "$peers/sn/usr/sbin/snnewgroup" test.quorvel >/dev/null 2>&1
  cp "$peers/sn/usr/sbin/SNPOST" "$peers/sn-spool/.SNPOST"
  # The redirections hold for the subshell too, which would otherwise keep the
  # caller's output open for as long as the server runs.
  (cd "$peers/sn-spool" && SNROOT="$peers/sn-spool" POSTING_OK=1 \
    PATH="$peers/sn/usr/sbin:/usr/bin:/bin" setsid "$peers/acceptloop" 2119 \
    "$peers/sn/usr/sbin/snntpd.bin" &) </dev/null >/dev/null 2>"$peers/sn.log"
  # leafnode in its default set-up, but for the fully qualified name it insists on
  # and an upstream server it is never asked to reach.
  rm -rf "$peers/leafnode-etc" "$peers/leafnode-spool"
  mkdir -p "$peers/leafnode-etc/leafnode" "$peers/leafnode-spool"
  printf 'server = news.quorvel-upstream.net\nexpire = 20\nhostname = leaf.quorvel-test.net\n' \
    >"$peers/leafnode-etc/leafnode/config"
  setsid unshare -m --propagation private sh -c "
    mount --bind '$peers/leafnode-etc' /etc/news &&
    mount --bind '$peers/leafnode-spool' /var/spool/news &&
    exec '$peers/acceptloop' 3119 '$peers/leafnode/usr/sbin/leafnode'" \
    </dev/null >/dev/null 2>"$peers/leafnode.log" &
  waitports 127.0.0.1 2119 3119
}

stop() {
  # Only the accept loops that this script starts: their path is its own.
  for port in 2119 3119; do
    pkill -f "^$peers/acceptloop $port " 2>/dev/null || true
  done
}

case "${1:-}" in
start) start ;;
stop) stop ;;
*)
  echo "usage: peers.sh start|stop" >&2
  exit 2
  ;;
esac
