#!/usr/bin/env bash
# Runs a local INN news server for the tests and the demonstration, as root on Debian.
#   inn.sh start   install inn2 when missing, start it, wait until it serves, add the
#                  group test.quorvel, let it serve the tests' load, and start three
#                  reader daemons of its own for the login and TLS tests (see readers)
#   inn.sh check   whether the INN here is one these scripts may use
#   inn.sh stop    stop all of them again
# An INN these scripts did not install is used only while it carries no group beyond
# those a fresh install has: one with groups of its own serves readers, and is neither
# reconfigured nor posted to.
set -euo pipefail
. "$(dirname "$0")/ports.sh"
ctlinnd=/usr/lib/news/bin/ctlinnd
owned=/var/lib/quorvel-test-inn # these scripts set up the INN here

ours() {
  [ -e "$owned" ] && return 0
  [ -x "$ctlinnd" ] || return 0 # no INN yet: the one installed below is ours
  local extra
  extra=$(awk '{print $1}' /var/lib/news/active 2>/dev/null |
    grep -vxE 'control|control\.[a-z]+|junk|local\.general|local\.test|test\.quorvel' | head -n 5 |
    tr '\n' ' ' || true)
  if [ -n "$extra" ]; then
    echo "inn.sh: the INN on this machine carries groups of its own (${extra% }): it serves" >&2
    echo "readers, so these scripts neither change its configuration nor post to it; run" >&2
    echo "the tests on a machine without one, or set NNTPSERVER for the demo" >&2
    return 1
  fi
  touch "$owned"
}

install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The package's own set-up fails on a host without a domain; it is finished below.
  apt-get install -y -q inn2 openssl || true
  grep -q '^domain:' /etc/news/inn.conf || echo 'domain: example.net' >> /etc/news/inn.conf
  dpkg --configure -a
}

start() {
  if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
    echo "inn.sh: a local INN server needs root on Debian" >&2
    exit 1
  fi
  ours || exit 1
  [ -x "$ctlinnd" ] && command -v openssl >/dev/null || install
  touch "$owned"
  # The tests run many processes at once; a reader must not be refused for the load
  # they leave behind.
  if grep -q '^nnrpdloadlimit:' /etc/news/inn.conf; then
    sed -i 's/^nnrpdloadlimit:.*/nnrpdloadlimit: 0/' /etc/news/inn.conf
  else
    echo 'nnrpdloadlimit: 0' >>/etc/news/inn.conf
  fi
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
  stopreaders
  readers
}

# Reader daemons for the tests, each with a private inn.conf and readers.conf in $tls:
# posting needs the login tester/s3cret, checked by ckpasswd.
#   1563  TLS from the first byte (NNTPS), certificate for localhost and 127.0.0.1
#   1119  plain, STARTTLS offered after MODE READER, the same certificate
#   1564  TLS from the first byte, a certificate for another name
# The certificates are signed by a test CA, $tls/ca.pem, which nothing trusts unless
# told to (SSL_CERT_FILE).
tls=/var/lib/quorvel-test
ports="1563 1119 1564"

certificate() { # NAME SUBJECTALTNAMES
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$tls/$1.key" \
    -out "$tls/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" >"$tls/$1.ext"
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 30 -extfile "$tls/$1.ext" -out "$tls/$1.pem" 2>/dev/null
}

readers() {
  rm -rf "$tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quorvel test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  certificate localhost 'DNS:localhost,IP:127.0.0.1'
  certificate wrong 'DNS:wrong.example'
  printf 'tester:%s\n' "$(openssl passwd -6 s3cret)" >"$tls/nntp.passwd"
  cat >"$tls/readers.conf" <<CONF
auth "tests" {
    hosts: "*"
    auth: "ckpasswd -f $tls/nntp.passwd"
    default: "<anon>"
}
access "anon" {
    users: "<anon>"
    newsgroups: "*"
    access: R
}
access "tester" {
    users: "tester"
    newsgroups: "*"
    access: RPA
}
CONF
  for name in localhost wrong; do
    grep -v -E '^(tlscapath|tlscertfile|tlskeyfile):' /etc/news/inn.conf >"$tls/inn-$name.conf"
    printf 'tlscapath: %s\ntlscertfile: %s\ntlskeyfile: %s\n' "$tls" "$tls/$name.pem" \
      "$tls/$name.key" >>"$tls/inn-$name.conf"
  done
  chown -R news:news "$tls"
  chmod 600 "$tls"/*.key
  for port in $ports; do
    name=localhost flag=-S
    [ "$port" = 1119 ] && flag=
    [ "$port" = 1564 ] && name=wrong
    # The daemons inherit our descriptors: keep them off any pipe a caller reads.
    setsid su news -s /bin/sh -c "INNCONF=$tls/inn-$name.conf exec /usr/lib/news/bin/nnrpd \
      -D -f -n -p $port -4 127.0.0.1 $flag -c $tls/readers.conf" \
      </dev/null >"$tls/nnrpd-$port.log" 2>&1 &
  done
  waitports 127.0.0.1 $ports
}

stopreaders() {
  for port in $ports; do
    pidfile=/run/news/nnrpd-$port.pid
    # A pid file outlives its daemon: the number is killed only while it is an nnrpd.
    pid=$(cat "$pidfile" 2>/dev/null) || continue
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nnrpd ] && kill "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

stop() {
  stopreaders
  [ -x /etc/init.d/inn2 ] && /etc/init.d/inn2 stop </dev/null >/dev/null 2>&1 || true
  # Make sure by its pid that the server is gone.
  pid=$(cat /run/news/innd.pid 2>/dev/null) || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = innd ] && kill "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  check) ours ;;
  stop) stop ;;
  *) echo "usage: inn.sh start|check|stop" >&2; exit 2 ;;
esac
