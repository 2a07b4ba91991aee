#!/usr/bin/env bash
# Builds quorvel twice, plainly and with the address and undefined-behaviour
# sanitizers, and runs every test in both builds. Installs what the build needs when it
# runs as root on a machine that lacks it.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in cmake g++ ninja-build libgtest-dev libgmock-dev libssl-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: missing packages: ${need[*]} (install them, or run as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need[@]}"
fi

jobs=$(nproc)
status=0
for build in build build-asan; do
  flags=()
  [ "$build" = build-asan ] && flags=(-DSANITIZE=ON)
  cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "== tests in $build"
  # Any sanitizer report ends the program with a failing status, and so fails its test.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
done
exit $status
