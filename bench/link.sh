#!/usr/bin/env bash
# A batch over a delaying link: 20 articles through our chain (quorvel, RNEWS and its
# session holder), plainly and with TLS and a login, against inews (one connection an
# article) and suck's rpost (one connection for the batch), at a round-trip time of 0,
# 20 and 100 ms. Every batch is counted on the server afterwards. Writes
# docs/link.dat and, with gnuplot, the chart docs/link.png.
#   bench/link.sh [RTT...]   (N=20; needs the local INN and its test readers, rpost)
# The link is bench/delay, a proxy that holds every chunk back by RTT/2 each way: this
# machine's kernel has no netem for a packet-level delay. A proxy carries what it reads
# as it reads it, so it hides the stall of a sender that waits on Nagle's algorithm.
set -euo pipefail
cd "$(dirname "$0")/.."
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
proxies=()
trap 'kill "${proxies[@]}" 2>/dev/null; rm -rf "$work"' EXIT
printf 'machine 127.0.0.1 login tester password s3cret\n' >"$work/netrc"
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

echo "# rtt_ms ours_plain ours_tls inews rpost_plain rpost_tls (articles/s)" >docs/link.dat
port=21190
for rtt in "${rtts[@]}"; do
  plain=$port tlsport=$((port + 1))
  port=$((port + 2))
  "$b/delay" "$plain" 119 $((rtt / 2)) & proxies+=($!)
  "$b/delay" "$tlsport" 1563 $((rtt / 2)) & proxies+=($!)
  sleep 0.2
  chain=(env PATH="$PWD/build-bench:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" RNEWS_KEEP=5)
  fresh "ours plain $rtt"
  a=$(rate "our chain" "${chain[@]}" NNTPSERVER="127.0.0.1:$plain" \
    "$PWD/build-bench/quorvel" "$work/out" "$work/sig")
  fresh "ours tls $rtt"
  t=$(rate "our chain with TLS" "${chain[@]}" NNTPSERVER="nntps://127.0.0.1:$tlsport" \
    NETRC="$work/netrc" SSL_CERT_FILE="$tls/ca.pem" "$PWD/build-bench/quorvel" "$work/out" \
    "$work/sig")
  INEWS=1 fresh "inews $rtt"
  i=$(rate inews sh -c 'for f in "$1"/*.art; do NNTPSERVER=127.0.0.1 inews -h -p "$2" <"$f" || exit 1; done' \
    sh "$work/out" "$plain")
  INEWS=1 fresh "rpost plain $rtt"
  r=$(rate rpost rpost 127.0.0.1 -M -N "$plain" -b "$work/batch")
  INEWS=1 fresh "rpost tls $rtt"
  rt=$(rate "rpost with TLS" rpost 127.0.0.1 -z -N "$tlsport" -M -U tester -P s3cret -u \
    -b "$work/batch")
  echo "$rtt $a $t $i $r $rt" >>docs/link.dat
  echo "RTT $rtt ms, $N articles a batch (articles/s): our chain $a, with TLS and login $t;" \
    "inews $i; rpost $r, with TLS and login $rt"
done

if command -v gnuplot >/dev/null; then
  gnuplot <<'PLOT'
set terminal pngcairo size 800,480 noenhanced
set output 'docs/link.png'
set title 'A batch of 20 articles over a delaying link'
set xlabel 'round-trip time (ms)'
set ylabel 'articles per second'
set logscale y
set key top right
set grid
plot 'docs/link.dat' using 1:2 with linespoints title 'our chain, plain', \
     '' using 1:3 with linespoints title 'our chain, TLS and login', \
     '' using 1:5 with linespoints title 'rpost, plain', \
     '' using 1:6 with linespoints title 'rpost, TLS and login', \
     '' using 1:4 with linespoints title 'inews, per article'
PLOT
  echo "chart: docs/link.png"
fi
