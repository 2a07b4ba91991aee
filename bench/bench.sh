#!/usr/bin/env bash
# The benchmark: quorvel against the floor of starting RNEWS, the signature copy
# against cat, peak memory as N and file sizes grow, and the chain to a local INN
# against INN's own injector and against the limit of the job, and connecting past a dead
# first address against the live one alone.
#   bench/bench.sh [N]   (RUNS=7, BIG_MIB=64, E2E_N=300)
# With SMOKE=1 every case runs once on tiny sizes, to show that the benchmark works.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-2000} RUNS=${RUNS:-7} BIG_MIB=${BIG_MIB:-64} E2E_N=${E2E_N:-300} MEM_N=20000
MEM_BIG=${MEM_BIG:-100000}
if [ -n "${SMOKE:-}" ]; then N=20 RUNS=1 BIG_MIB=1 E2E_N=5 MEM_N=40 MEM_BIG=80; fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench >/dev/null
b=$PWD/build-bench/bench q=$PWD/build-bench/quorvel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf -- '-- \nA. Bencher\n' >"$work/sig"

# Every measured command runs on one CPU of its own: a run is a chain of short
# processes, and where the scheduler puts each of them otherwise varies its time more
# than the difference measured.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")
# measure CMD...: runs it with the stand-in RNEWS on PATH and prints "SECONDS KIB SELFKIB":
# the peak of the whole process tree, and of the command alone.
measure() { PATH="$b:/usr/bin:/bin" "${pin[@]}" "$b/measure" "$@" 2>&1 >/dev/null | tail -n 1; }
# A fresh outbox, left a second: its pairs untouched, as a reader leaves them, which a
# run takes at once (it waits that second for a pair written just now).
fresh() {
  rm -rf "$work/out"; mkdir "$work/out"; "$b/mkoutbox" ${INEWS:+-i} "$work/out" "$@"; sleep 1.1
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a/b}'; }

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
  "$(uname -sr), $(df -T "$work" | awk 'NR==2 {print $2}') for the outbox"

# 1. The whole run against the floor, alternately, on fresh outboxes.
: >"$work/q" ; : >"$work/f"
for _ in $(seq "$RUNS"); do
  fresh "$N" 600; measure "$q" "$work/out" "$work/sig" >>"$work/q"
  fresh "$N" 600; measure "$b/floor" "$work/out" "$N" >>"$work/f"
done
tq=$(cut -d' ' -f1 "$work/q" | median) tf=$(cut -d' ' -f1 "$work/f" | median)
echo "run of $N articles: quorvel ${tq}s, floor ${tf}s, ratio $(ratio "$tq" "$tf")" \
  "(target <= 1.10); quorvel peak $(cut -d' ' -f2 "$work/q" | sort -n | tail -n 1) KiB"

# 2. A big signature appended to 8 bodies, against cat on the same files. RNEWS does
# not read them; quorvel then removes each posted body, so cat's loop removes it too.
head -c $((BIG_MIB << 20)) /dev/urandom >"$work/bigsig"
: >"$work/q" ; : >"$work/f"
for _ in $(seq "$RUNS"); do
  fresh 8 600; SINK_NOREAD=1 measure "$q" "$work/out" "$work/bigsig" >>"$work/q"
  fresh 8 600; measure sh -c 'for f in "$1"/news*.txt; do cat "$2" >>"$f"; rm "$f"; done' sh \
    "$work/out" "$work/bigsig" >>"$work/f"
done
tq=$(cut -d' ' -f1 "$work/q" | median) tf=$(cut -d' ' -f1 "$work/f" | median)
echo "signature of $BIG_MIB MiB onto 8 bodies: quorvel ${tq}s, cat and rm ${tf}s," \
  "ratio $(ratio "$tq" "$tf") (target <= 1.0); quorvel peak" \
  "$(cut -d' ' -f2 "$work/q" | sort -n | tail -n 1) KiB"

# 3. Peak memory, flat in the number of articles and in file sizes: quorvel's own, and
# with the stand-in RNEWS runs under it (whose largest grows with their number, as the
# floor's does).
peak() { set -- $(cat); echo "$3 KiB, with the RNEWS runs $2 KiB"; }
for c in "4 1024" "$MEM_N 1024" "$MEM_BIG 1024" "4 $((BIG_MIB << 20))"; do
  set -- $c
  fresh "$1" "$2"
  echo "peak memory, $1 articles of $2 bytes: $(measure "$q" "$work/out" "$work/sig" | peak)" \
    "(target <= 4096)"
done
# The same when every pair is kept and renumbered: pair 0 gone, the rest move down.
for n in "$MEM_N" "$MEM_BIG"; do
  fresh "$n" 1024
  rm "$work/out/news0.dat" "$work/out/news0.txt"
  echo "peak memory, $n articles kept, all renumbered: $(SINK_FAIL=1 measure "$q" \
    "$work/out" "$work/sig" | peak) (target <= 4096)"
  [ -f "$work/out/news0.dat" ] || { echo "bench: the kept pairs were not renumbered" >&2; exit 1; }
done

# 4. A server whose first address is a black hole, against its live address alone, in
# a network namespace of the benchmark's own.
if [ "$(id -u)" -eq 0 ] && command -v nft >/dev/null && command -v unshare >/dev/null; then
  set -- $(bench/deadfirst.sh "$b" "$PWD/build-bench/RNEWS" "$RUNS")
  echo "dead first address: the article taken in ${2}s, the live address alone ${1}s," \
    "$(awk -v a="$2" -v l="$1" 'BEGIN {printf "%.3f", a - l}')s more (target <= 0.3)"
else
  echo "dead first address: skipped, it needs root, nft and unshare"
fi

# 5. The chain to the local news server: quorvel and our RNEWS against inews.
if ! /usr/lib/news/bin/ctlinnd -t 2 mode 2>/dev/null | grep -q '^Server running' ||
  ! command -v inews >/dev/null; then
  echo "end to end: skipped, no local INN (scripts/inn.sh start)"
  exit 0
fi
tag="$(date +%s).$$"
fresh "$E2E_N" 600 test.quorvel "quorvel $tag"
tq=$(PATH="$PWD/build-bench:/usr/bin:/bin" NNTPSERVER=localhost "${pin[@]}" "$b/measure" "$q" \
  "$work/out" "$work/sig" 2>&1 >/dev/null | tail -n 1 | cut -d' ' -f1)
[ -z "$(ls "$work/out")" ] || { echo "end to end: quorvel left articles behind" >&2; exit 1; }
INEWS=1 fresh "$E2E_N" 600 test.quorvel "inews $tag"
ti=$(NNTPSERVER=localhost "${pin[@]}" "$b/measure" sh -c 'for f in "$1"/*.art; do inews -h <"$f" || exit 1; done' \
  sh "$work/out" 2>&1 >/dev/null | tail -n 1 | cut -d' ' -f1)
aq=$(awk -v n="$E2E_N" -v t="$tq" 'BEGIN {printf "%.1f", n/t}')
ai=$(awk -v n="$E2E_N" -v t="$ti" 'BEGIN {printf "%.1f", n/t}')
echo "end to end, $E2E_N articles to INN: quorvel+RNEWS $aq/s, inews $ai/s," \
  "ratio $(ratio "$aq" "$ai") (target >= 2)"

# 6. The chain against the limit of the job on the same server: one connection, POST and
# the article for each, taken in turn three times.
for round in 1 2 3; do
  fresh "$E2E_N" 600 test.quorvel "quorvel limit $round $tag"
  tq=$(PATH="$PWD/build-bench:/usr/bin:/bin" NNTPSERVER=localhost "${pin[@]}" "$b/measure" \
    "$q" "$work/out" "$work/sig" 2>&1 >/dev/null | tail -n 1 | cut -d' ' -f1)
  INEWS=1 fresh "$E2E_N" 600 test.quorvel "limit $round $tag"
  tl=$("${pin[@]}" "$b/measure" "$b/limit" localhost "$work/out" "$E2E_N" 2>&1 >/dev/null |
    tail -n 1 | cut -d' ' -f1)
  aq=$(awk -v n="$E2E_N" -v t="$tq" 'BEGIN {printf "%.1f", n/t}')
  al=$(awk -v n="$E2E_N" -v t="$tl" 'BEGIN {printf "%.1f", n/t}')
  echo "against the limit, $E2E_N articles to INN, round $round: quorvel+RNEWS $aq/s," \
    "the limit $al/s, ratio $(ratio "$aq" "$al") (target >= 0.5)"
done
