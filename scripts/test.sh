#!/usr/bin/env bash
# Builds quorvel and RNEWS twice, plainly and with the address and undefined-behaviour
# sanitizers, and runs every test in both builds, then fuzzes the article's wire form
# and the run record's reader for a bounded time. As root on Debian it installs what
# the build lacks and runs a local INN news server for the tests that post to one,
# stopping it again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs the packages of the list that are missing; only root can.
need() {
  local missing=()
  for pkg; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: missing packages: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
}
need cmake g++ ninja-build libgtest-dev libgmock-dev libssl-dev libmd-dev clang libclang-rt-14-dev \
  strace python3 curl nftables iproute2 openssl faketime logrotate python3-fusepy fuse3

# The news servers: INN, started here unless one already runs, and then stopped here
# too; sn and leafnode beside it, on fresh spools, always stopped at the end.
if [ "$(id -u)" -eq 0 ] && [ -f /etc/debian_version ]; then
  stopinn=
  if ! /usr/lib/news/bin/ctlinnd -t 2 mode 2>/dev/null | grep -q '^Server running'; then
    stopinn='scripts/inn.sh stop;'
  fi
  trap "$stopinn scripts/peers.sh stop" EXIT
  scripts/inn.sh start
  scripts/peers.sh start
fi

jobs=$(nproc)
# Many tests spend most of their time waiting (a fixture left to stand a second, a
# server's timeout): on a machine of few cores more of them run at once than it has.
testjobs=$((jobs < 4 ? 4 : jobs))
status=0
for build in build build-asan; do
  flags=()
  [ "$build" = build-asan ] && flags=(-DSANITIZE=ON)
  cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON "${flags[@]}" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "== tests in $build"
  # Any sanitizer report ends the program with a failing status, and so fails its test.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j "$testjobs" 2>&1 | tee "$build/ctest.log" ||
    status=1
done
# The Debian package, installed and put through the chain against the news server,
# then removed: under CI, or when PACKAGE_TEST=1 asks for it.
if [ "$(id -u)" -eq 0 ] && [ -f /etc/debian_version ] &&
  [ "${CI:-}" = true -o -n "${PACKAGE_TEST:-}" ]; then
  echo "== the Debian package"
  need dpkg-dev mandoc man-db lintian
  mandoc -T lint -W warning man/quorvel.1 man/RNEWS.1 || status=1
  # Built and installed with the README's own commands, and its first run tried.
  tests/started.sh || status=1
  deb=$(ls build-deb/quorvel_*.deb)
  # No error or warning tag may remain; informational ones are shown.
  lintian --info --display-info --fail-on error,warning "$deb" || status=1
  dpkg-deb --info "$deb" | grep -E 'Package|Version|Depends'
  # One version everywhere: the changelog's newest entry, the package and both programs.
  version=$(dpkg-parsechangelog -l package/changelog -S Version)
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "package version differs"; status=1; }
  man -l /usr/share/man/man1/quorvel.1* >/dev/null && man -l /usr/share/man/man1/RNEWS.1* >/dev/null ||
    status=1
  [ "$(/usr/bin/quorvel --version)" = "quorvel $version" ] &&
    [ "$(/usr/bin/RNEWS --version)" = "RNEWS (quorvel) $version" ] ||
    { echo "the installed programs do not say $version"; status=1; }
  QUORVEL_BIN=/usr/bin/quorvel RNEWS_DIR=/usr/bin build/inn_test --inn || status=1
  QUORVEL_BIN=/usr/bin/quorvel RNEWS_DIR=/usr/bin build/inn_test || status=1
  dpkg -r quorvel >/dev/null
fi

echo "== the benchmark, once on tiny sizes (no time is checked)"
SMOKE=1 bench/bench.sh || status=1

# Each fuzz target for a bounded time; any sanitizer report ends it as a crash.
fuzz() {
  local name=$1
  shift
  clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc -Isrc/quorvel "$@" -lmd -o "build-fuzz/$name"
  mkdir -p "build-fuzz/$name.corpus"
  (cd build-fuzz && "./$name" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=1 \
    "$name.corpus" "${seeds[@]}" 2>&1 | tail -n 20) || status=1
}
mkdir -p build-fuzz
rm -f build-fuzz/crash-*
echo "== fuzzing the wire form"
seeds=()
fuzz fuzz_wire tests/fuzz_wire.cpp src/rnews/article.cpp
echo "== fuzzing the run record's reader"
seeds=(../tests/records)
fuzz fuzz_record tests/fuzz_record.cpp src/quorvel/record.cpp src/quorvel/outbox.cpp \
  src/quorvel/mark.cpp src/quorvel/durable.cpp
[ -z "$(ls build-fuzz/crash-* 2>/dev/null)" ] || status=1

# One closing line for both test runs: CTest's counts added up.
cat build/ctest.log build-asan/ctest.log | awk '
  /tests failed out of/ { failed += $(NF - 5); total += $NF }
  /\(Skipped\)/ { skipped++ }
  END { printf "tests: %d passed, %d failed, %d skipped\n", total - failed - skipped, failed, skipped }'
exit $status
