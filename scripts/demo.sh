#!/usr/bin/env bash
# Builds quorvel and RNEWS, posts the sample outbox in examples/ through them to a news
# server, and shows the articles as the server holds them. The server is NNTPSERVER
# (localhost:119 by default); when nothing answers on localhost and this runs as root
# on Debian, a local INN is installed and started first.
set -euo pipefail
cd "$(dirname "$0")/.."

for pkg in cmake g++ ninja-build libssl-dev libmd-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 && continue
  [ "$(id -u)" -eq 0 ] || { echo "demo.sh: install $pkg first" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q cmake g++ ninja-build libssl-dev libmd-dev
  break
done
cmake -S . -B build-demo -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo --target quorvel_main rnews_main

server=${NNTPSERVER:-localhost}
host=${server%:*} port=119
[ "$host" != "$server" ] && port=${server##*:}
# A local INN that serves readers of its own is not posted to unless asked by name.
if [ -z "${NNTPSERVER:-}" ] && [ "$(id -u)" -eq 0 ] && [ -f /etc/debian_version ]; then
  scripts/inn.sh check
fi
if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  if [ "$host" = localhost ] && [ "$(id -u)" -eq 0 ] && [ -f /etc/debian_version ]; then
    scripts/inn.sh start
  else
    echo "demo.sh: no news server answers on $host:$port." >&2
    echo "Set NNTPSERVER=host[:port] to a server that carries test.quorvel, or run as root" >&2
    echo "on Debian to have a local INN set up." >&2
    exit 1
  fi
fi

# quorvel empties the outbox it is given: give it a copy of the sample.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples/outbox "$work/outbox"
cp examples/signature "$work/signature"
status=0
PATH="$PWD/build-demo:$PATH" NNTPSERVER="$server" build-demo/quorvel "$work/outbox" "$work/signature" ||
  status=$?

# The sample's articles as the server holds them: the newest articles of the sample's
# sender in the group (HDR, RFC 3977), one a pair, read back over NNTP. (The subjects
# are no use to find them by: one is in code page 437, which the server holds as
# RFC 2047 encoded-words.)
echo
echo "== the sample's articles in test.quorvel on $host:$port"
exec 3<>"/dev/tcp/$host/$port"
reply() { IFS= read -r line <&3; line=${line%$'\r'}; }
reply
printf 'MODE READER\r\n' >&3; reply
printf 'GROUP test.quorvel\r\n' >&3; reply
read -r _ _ low high _ <<<"$line"
sender=$(head -c 150 examples/outbox/news0.dat | tr -d '\0')
pairs=$(ls examples/outbox/news*.dat | wc -l)
printf 'HDR From %d-%d\r\n' "$low" "$high" >&3; reply
newest=()
while reply && [ "$line" != . ]; do
  [ "${line#* }" = "$sender" ] && newest+=("${line%% *}")
done
newest=("${newest[@]: -$pairs}")
for n in "${newest[@]}"; do
  printf 'ARTICLE %d\r\n' "$n" >&3; reply
  echo "---- article $n"
  while reply && [ "$line" != . ]; do printf '%s\n' "${line#.}"; done
done
printf 'QUIT\r\n' >&3
exit $status
