#!/usr/bin/env bash
# A user's build from source on a machine without the test framework: the README's own
# configure, build and install commands, run on a copy of the tree in a mount namespace
# where GoogleTest's headers and CMake files are hidden, as without libgtest-dev. They
# must succeed, say that the tests were left out, and install programs that run.
#   userbuild.sh SOURCE_DIR
set -euo pipefail
src=$1
[ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || { echo "needs root and unshare"; exit 77; }
dir=$(mktemp -d /tmp/quorvel-userbuild-XXXXXX)
trap 'rm -rf "$dir"' EXIT
# The commands as the README gives them, each on a line of its own, indented.
build=$(grep -E '^    cmake -S \. -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build$' "$src/README.md")
install=$(grep -E '^    cmake --install build$' "$src/README.md")
[ -n "$build" ] && [ -n "$install" ] || { echo "FAIL: the README gives no source install"; exit 1; }
mkdir "$dir/tree"
(cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$dir/tree")
hide=()
for d in /usr/include/gtest /usr/include/gmock /usr/lib/x86_64-linux-gnu/cmake/GTest \
  /usr/lib/x86_64-linux-gnu/cmake/GMock /usr/src/googletest /usr/src/gtest; do
  [ -d "$d" ] && [ ! -L "$d" ] && hide+=("$d")
done
status=0
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) unshare -m --propagation private /bin/sh -ec '
  dir=$1; shift; build=$1; install=$2; shift 2
  for d; do mount -t tmpfs none "$d"; done
  cd "$dir/tree"
  eval "$build" >"$dir/build.log" 2>&1
  eval "$install --prefix $dir/prefix" >"$dir/install.log" 2>&1
' sh "$dir" "$build" "$install" "${hide[@]}" || { cat "$dir"/*.log; echo "FAIL: the build or install failed"; exit 1; }
grep -q 'The tests are left out: GoogleTest (libgtest-dev) is not installed' "$dir/build.log" ||
  { echo "FAIL: no line says the tests were left out"; status=1; }
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$("$dir/prefix/bin/quorvel" --version)" = "quorvel $version" ] || { echo "FAIL: quorvel"; status=1; }
[ "$("$dir/prefix/bin/RNEWS" --version)" = "RNEWS (quorvel) $version" ] || { echo "FAIL: RNEWS"; status=1; }
[ -x "$dir/prefix/libexec/quorvel/rnews-connect" ] || { echo "FAIL: no rnews-connect"; status=1; }
# The examples where the README says: the sample outbox, and the script that writes a pair.
examples=$dir/prefix/share/doc/quorvel/examples
[ -x "$examples/newpair" ] || { echo "FAIL: no newpair in $examples"; status=1; }
[ -f "$examples/outbox/news0.dat" ] && [ -f "$examples/outbox/news0.txt" ] && [ -f "$examples/signature" ] ||
  { echo "FAIL: no sample outbox in $examples"; status=1; }
[ $status -eq 0 ] && echo "built and installed without GoogleTest"
exit $status
