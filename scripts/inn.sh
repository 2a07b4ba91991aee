#!/usr/bin/env bash
# Runs a local INN news server for the tests and the demonstration, as root on Debian.
#   inn.sh start   install inn2 when missing, start it, wait until it serves, add the
#                  group test.quorvel
#   inn.sh stop    stop it again
set -euo pipefail
ctlinnd=/usr/lib/news/bin/ctlinnd

install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The package's own set-up fails on a host without a domain; it is finished below.
  apt-get install -y -q inn2 || true
  grep -q '^domain:' /etc/news/inn.conf || echo 'domain: example.net' >> /etc/news/inn.conf
  dpkg --configure -a
}

start() {
  if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
    echo "inn.sh: a local INN server needs root on Debian" >&2
    exit 1
  fi
  [ -x "$ctlinnd" ] || install
  if ! "$ctlinnd" -t 2 mode 2>/dev/null | grep -q '^Server running'; then
    # The daemons inherit our descriptors: keep them off any pipe a caller reads.
    /etc/init.d/inn2 start </dev/null >/dev/null 2>&1
  fi
  for _ in $(seq 150); do
    "$ctlinnd" -t 2 mode 2>/dev/null | grep -q '^Server running' && break
    sleep 0.2
  done
  "$ctlinnd" -t 2 mode 2>/dev/null | grep -q '^Server running' || {
    echo "inn.sh: INN did not start; see /var/log/news/rc.news" >&2
    exit 1
  }
  "$ctlinnd" newgroup test.quorvel y >/dev/null
}

stop() {
  [ -x /etc/init.d/inn2 ] && /etc/init.d/inn2 stop </dev/null >/dev/null 2>&1 || true
  # Make sure by its pid that the server is gone.
  if [ -f /run/news/innd.pid ] && kill -0 "$(cat /run/news/innd.pid)" 2>/dev/null; then
    kill "$(cat /run/news/innd.pid)" || true
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: inn.sh start|stop" >&2; exit 2 ;;
esac
