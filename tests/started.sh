#!/usr/bin/env bash
# The README's "Getting started" as a newcomer follows it, its commands taken from the
# README itself: the Debian package built and installed, the netrc line, the check, a
# pair written with the installed example script, and the first run by hand, against
# the test INN over NNTPS with a login. The placeholders are filled
# in as the README asks: the server and login become the test reader's, and its CA goes
# in SSL_CERT_FILE, as for a server whose certificate comes from a CA of its own. The
# article must reach the server once and leave the outbox. As root on Debian, with the
# test INN readers up (scripts/inn.sh start); leaves the package installed.
set -euo pipefail
cd "$(dirname "$0")/.."
tls=/var/lib/quorvel-test
[ -r "$tls/ca.pem" ] && [ "$(id -u)" -eq 0 ] || { echo "no test INN readers (scripts/inn.sh start)"; exit 77; }
mapfile -t cmds < <(awk '/^## Getting started/ { on = 1; next } on && /^## / { on = 0 }
  on && /^    / { sub(/^    /, ""); print }' README.md)
[ "${#cmds[@]}" -ge 4 ] || { echo "no commands in the README's Getting started"; exit 1; }
pick() { # the first command that holds the text $1, without the root marker
  local c
  for c in "${cmds[@]}"; do
    case "$c" in *"$1"*) echo "${c#\# }"; return 0 ;; esac
  done
  echo "the README's Getting started has no command with $1" >&2
  return 1
}
build=$(pick cpack) install=$(pick 'apt-get install') netrc=$(pick .netrc) first=$(pick 'quorvel ~')
check=$(pick 'RNEWS --check') write=$(pick newpair)

echo "== $build"
rm -rf build-deb # as in a fresh checkout; the README's build names no generator
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) eval "$build" >/dev/null
echo "== $install"
# No one is there to answer apt's question: the answer is given as a setting.
printf 'APT::Get::Assume-Yes "true";\n' >"/tmp/quorvel-started-apt.$$"
APT_CONFIG=/tmp/quorvel-started-apt.$$ DEBIAN_FRONTEND=noninteractive eval "$install" >/dev/null
rm -f "/tmp/quorvel-started-apt.$$"

dir=$(mktemp -d /tmp/quorvel-started-XXXXXX)
trap 'rm -rf "$dir"' EXIT
home=$dir/home
mkdir -p "$home/news/outbox"
subject="getting started $(date +%s).$$"
printf -- '-- \nnew here\n' >"$home/.signature"
# The server's CA where the README says to keep it.
mkdir -p "$home/.config/quorvel"
cp "$tls/ca.pem" "$home/.config/quorvel/ca.pem"
netrc=${netrc//news.example.net/localhost}
netrc=${netrc//login ada/login tester}
check=${check//nntps:\/\/news.example.net/nntps://localhost:1563}
write=${write//misc.test/test.quorvel}
write=${write//a first test/$subject}
first=${first//nntps:\/\/news.example.net/nntps://localhost:1563}
fail=0
user() { # runs the command $1 as the newcomer, in the home directory
  (cd "$home" && env -i HOME="$home" PATH=/usr/bin:/bin RNEWS_KEEP=0 timeout 60 /bin/sh -c "$1" 2>&1)
}
echo "== $netrc"
user "$netrc"
echo "== $check"
out=$(user "$check") && status=0 || status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL: the check exited $status"; fail=1; }
case "$out" in *"would take a post"*) ;; *) echo "FAIL: the check did not say so"; fail=1 ;; esac
echo "== $write"
user "$write"
[ -f "$home/news/outbox/news0.dat" ] && [ -f "$home/news/outbox/news0.txt" ] ||
  { echo "FAIL: the example script wrote no pair"; fail=1; }
echo "== $first"
out=$(user "$first") && status=0 || status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL: the first run exited $status"; fail=1; }
case "$out" in *"RNEWS: localhost:1563 took <"*) ;; *) echo "FAIL: no line says the server took it"; fail=1 ;; esac
case "$out" in *"quorvel:processing completed."*) ;; *) echo "FAIL: no completion line"; fail=1 ;; esac
[ -z "$(ls -A "$home/news/outbox")" ] || { echo "FAIL: the outbox is not empty"; fail=1; }
[ "$(stat -c %a "$home/.netrc")" = 600 ] || { echo "FAIL: ~/.netrc is not mode 600"; fail=1; }
found=$(python3 tests/copies.py "$subject")
[ "$found" = 1 ] || { echo "FAIL: the server holds $found copies of the article"; fail=1; }
exit $fail
