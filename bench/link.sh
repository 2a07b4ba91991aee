#!/usr/bin/env bash
# A batch over a delaying link: 20 articles through our chain (quorvel, RNEWS and its
# session holder), plainly and with TLS and a login, against inews (one connection an
# article), suck's rpost (one connection for the batch) and the limit of the job
# (bench/limit: one connection, POST and the article, two round trips an article), at
# a round-trip time of 0, 20 and 100 ms. Every batch is counted on the server afterwards. Writes
# docs/link.dat and, with gnuplot, the chart docs/link.png.
#   bench/link.sh [RTT...]   (N=20; needs the local INN and its test readers, rpost)
# The link is packet-level when run as root: bench/tunlink holds every IP packet back by
# RTT/2 between two tun devices, one of them in a network namespace of its own where
# the posters run, and two readers of this run's own (plain, and TLS with a login) listen
# on this end of it. LINK=proxy, or a user who is not root, takes bench/delay instead,
# a proxy that holds every chunk back by RTT/2 each way; a proxy carries what it reads as
# it reads it, so it hides the stall of a sender that waits on Nagle's algorithm.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ports.sh
N=${N:-20}
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(0 20 100)
tls=/var/lib/quorvel-test
for need in rpost inews; do
  command -v "$need" >/dev/null || { echo "link: skipped, $need is missing"; exit 0; }
done
[ -f "$tls/ca.pem" ] || { echo "link: skipped, no test readers (scripts/inn.sh start)"; exit 0; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench >/dev/null
b=$PWD/build-bench/bench
work=$(mktemp -d)
link=${LINK:-packet}
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || link=proxy
ns=quorvel-link-$$ near=10.77.0.1 far=10.77.0.2
proxies=()
cleanup() {
  kill "${proxies[@]}" 2>/dev/null || true
  if [ "$link" = packet ]; then
    for port in 4119 4563; do
      pid=$(cat "/run/news/nnrpd-$port.pid" 2>/dev/null) || continue
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nnrpd ] && kill "$pid" 2>/dev/null || true
      rm -f "/run/news/nnrpd-$port.pid"
    done
    ip netns delete "$ns" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
printf 'machine %s login tester password s3cret\n' 127.0.0.1 "$near" >"$work/netrc"
chmod 600 "$work/netrc"
printf -- '-- \nA. Bencher\n' >"$work/sig"
tag="$(date +%s).$$"

# The newest article number in test.quorvel.
high() {
  exec 3<>/dev/tcp/127.0.0.1/119
  local line
  read -r line <&3
  # innd hands the connection to a reader on MODE READER: nothing may follow it unread.
  printf 'MODE READER\r\n' >&3
  read -r line <&3
  printf 'GROUP test.quorvel\r\nQUIT\r\n' >&3
  read -r line <&3
  exec 3<&-
  set -- $line
  echo "$4"
}
# seconds CMD...: the wall time of a command, from measure.
seconds() { "$b/measure" "$@" 2>&1 >/dev/null | tail -n 1 | cut -d' ' -f1; }
# held FROM TO TEXT: how many articles numbered FROM to TO have TEXT in their subject.
held() {
  exec 3<>/dev/tcp/127.0.0.1/119
  local line count=0
  read -r line <&3
  printf 'MODE READER\r\n' >&3
  read -r line <&3
  printf 'GROUP test.quorvel\r\nHDR Subject %d-%d\r\nQUIT\r\n' "$1" "$2" >&3
  read -r line <&3
  read -r line <&3
  while read -r line <&3 && [ "${line%$'\r'}" != . ]; do
    case $line in *"$3"*) count=$((count + 1)) ;; esac
  done
  exec 3<&-
  echo "$count"
}
# rate NAME CMD...: runs one batch (the outbox of fresh), checks that the server holds
# all N of its articles, and prints the articles a second.
rate() {
  local name=$1 before t n
  shift
  before=$(high)
  t=$(seconds "$@")
  n=$(held $((before + 1)) "$(high)" "$batchtag")
  [ "$n" -eq "$N" ] || { echo "link: $name posted $n of $N" >&2; exit 1; }
  awk -v n="$N" -v t="$t" 'BEGIN {printf "%.1f", n/t}'
}
fresh() {
  rm -rf "$work/out" "$work/run"
  mkdir -p "$work/out" "$work/run"
  chmod 700 "$work/run"
  batchtag="link $tag $1"
  "$b/mkoutbox" ${INEWS:+-i} "$work/out" "$N" 600 test.quorvel "$batchtag"
  if [ -n "${INEWS:-}" ]; then ls "$work"/out/*.art >"$work/batch"; fi
}

# The packet link: the posters' namespace, the link from it to this one, and two readers
# of this run's on the near end: plain on 4119, where the far end may post without a
# login, and TLS on 4563 with a certificate for the near address, where posting takes one.
packetlink() {
  local srv=$work/srv port conf flag
  ip netns add "$ns"
  mkfifo "$work/ctl"
  "$b/tunlink" qvlink0 qvlink1 "/run/netns/$ns" 0 <"$work/ctl" >"$work/tunlink.out" &
  proxies+=($!)
  exec 5>"$work/ctl"
  for _ in $(seq 50); do
    grep -q ready "$work/tunlink.out" && break
    sleep 0.1
  done
  ip addr add "$near" peer "$far" dev qvlink0
  ip link set qvlink0 up
  ip netns exec "$ns" sh -c "ip link set lo up && ip addr add $far peer $near dev qvlink1 &&
    ip link set qvlink1 up"
  mkdir "$srv"
  chmod 711 "$work"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$near" -keyout "$srv/link.key" \
    -out "$srv/link.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$near" >"$srv/link.ext"
  openssl x509 -req -in "$srv/link.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -CAserial "$srv/ca.srl" -days 1 -extfile "$srv/link.ext" \
    -out "$srv/link.pem" 2>/dev/null
  grep -v -E '^(tlscapath|tlscertfile|tlskeyfile):' /etc/news/inn.conf >"$srv/inn.conf"
  printf 'tlscapath: %s\ntlscertfile: %s\ntlskeyfile: %s\n' "$tls" "$srv/link.pem" \
    "$srv/link.key" >>"$srv/inn.conf"
  for port in 4119 4563; do
    anon=R
    [ "$port" = 4119 ] && anon=RP
    cat >"$srv/readers-$port.conf" <<CONF
auth "link" {
    hosts: "$far"
    auth: "ckpasswd -f $tls/nntp.passwd"
    default: "<link>"
}
access "link" {
    users: "<link>"
    newsgroups: "*"
    access: $anon
}
access "tester" {
    users: "tester"
    newsgroups: "*"
    access: RPA
}
CONF
  done
  chown -R news:news "$srv"
  chmod 600 "$srv/link.key"
  for port in 4119 4563; do
    flag=-S
    [ "$port" = 4119 ] && flag=
    setsid su news -s /bin/sh -c "INNCONF=$srv/inn.conf exec /usr/lib/news/bin/nnrpd \
      -D -f -n -p $port -4 $near $flag -c $srv/readers-$port.conf" \
      </dev/null >"$srv/nnrpd-$port.log" 2>&1 &
  done
  waitports $near 4119 4563
}

echo "# $link link: rtt_ms ours_plain ours_tls inews rpost_plain rpost_tls limit_plain" \
  "limit_tls pipelined_plain pipelined_tls (articles/s)" >docs/link.dat
[ "$link" = proxy ] || packetlink
port=21190
for rtt in "${rtts[@]}"; do
  if [ "$link" = packet ]; then
    echo $((rtt / 2)) >&5
    host=$near plain=4119 tlsport=4563 run=(ip netns exec "$ns")
  else
    host=127.0.0.1 plain=$port tlsport=$((port + 1)) run=()
    port=$((port + 2))
    "$b/delay" "$plain" 119 $((rtt / 2)) & proxies+=($!)
    "$b/delay" "$tlsport" 1563 $((rtt / 2)) & proxies+=($!)
    sleep 0.2
  fi
  chain=("${run[@]}" env PATH="$PWD/build-bench:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run"
    RNEWS_KEEP=5)
  fresh "ours plain $rtt"
  a=$(rate "our chain" "${chain[@]}" NNTPSERVER="$host:$plain" \
    "$PWD/build-bench/quorvel" "$work/out" "$work/sig")
  fresh "ours tls $rtt"
  t=$(rate "our chain with TLS" "${chain[@]}" NNTPSERVER="nntps://$host:$tlsport" \
    NETRC="$work/netrc" SSL_CERT_FILE="$tls/ca.pem" "$PWD/build-bench/quorvel" "$work/out" \
    "$work/sig")
  INEWS=1 fresh "inews $rtt"
  i=$(rate inews "${run[@]}" sh -c 'for f in "$1"/*.art; do
    NNTPSERVER=$3 inews -h -p "$2" <"$f" || exit 1; done' sh "$work/out" "$plain" "$host")
  INEWS=1 fresh "rpost plain $rtt"
  r=$(rate rpost "${run[@]}" rpost "$host" -M -N "$plain" -b "$work/batch")
  INEWS=1 fresh "rpost tls $rtt"
  rt=$(rate "rpost with TLS" "${run[@]}" rpost "$host" -z -N "$tlsport" -M -U tester \
    -P s3cret -u -b "$work/batch")
  INEWS=1 fresh "limit plain $rtt"
  l=$(rate "the limit" "${run[@]}" "$b/limit" "$host:$plain" "$work/out" "$N")
  INEWS=1 fresh "limit tls $rtt"
  lt=$(rate "the limit with TLS" "${run[@]}" env SSL_CERT_FILE="$tls/ca.pem" "$b/limit" \
    "nntps://$host:$tlsport" "$work/out" "$N" tester s3cret)
  # The same loop with the next POST sent with each article: one round trip an article.
  INEWS=1 fresh "pipelined plain $rtt"
  p=$(rate "the pipelined loop" "${run[@]}" env PIPELINE=1 "$b/limit" "$host:$plain" \
    "$work/out" "$N")
  INEWS=1 fresh "pipelined tls $rtt"
  pt=$(rate "the pipelined loop with TLS" "${run[@]}" env PIPELINE=1 SSL_CERT_FILE="$tls/ca.pem" \
    "$b/limit" "nntps://$host:$tlsport" "$work/out" "$N" tester s3cret)
  echo "$rtt $a $t $i $r $rt $l $lt $p $pt" >>docs/link.dat
  over() { awk -v a="$1" -v l="$2" 'BEGIN {printf "%.2f", l/a}'; }
  echo "RTT $rtt ms over the $link link, $N articles a batch (articles/s): our chain $a," \
    "with TLS and login $t; inews $i; rpost $r, with TLS and login $rt; the POST loop $l," \
    "with TLS and login $lt; the pipelined loop $p, with TLS and login $pt; our time over" \
    "the pipelined loop's: $(over "$a" "$p") plain, $(over "$t" "$pt") with TLS and login" \
    "(target <= 1.1); over the POST loop's: $(over "$a" "$l") plain, $(over "$t" "$lt")" \
    "with TLS and login (target <= 0.6 at 40)"
done

if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 800,480 noenhanced
set output 'docs/link.png'
set title 'A batch of $N articles over a delaying link ($link)'
set xlabel 'round-trip time (ms)'
set ylabel 'articles per second'
set logscale y
set key top right
set grid
plot 'docs/link.dat' using 1:7 with lines dashtype 2 lc rgb 'black' title 'the limit: POST and the article, plain', \
     '' using 1:8 with lines dashtype 3 lc rgb 'black' title 'the limit, TLS and login', \
     '' using 1:2 with linespoints title 'our chain, plain', \
     '' using 1:3 with linespoints title 'our chain, TLS and login', \
     '' using 1:5 with linespoints title 'rpost, plain', \
     '' using 1:6 with linespoints title 'rpost, TLS and login', \
     '' using 1:4 with linespoints title 'inews, per article'
PLOT
  echo "chart: docs/link.png"
fi
