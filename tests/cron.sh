#!/usr/bin/env bash
# The crontab example as cron runs it: the tree installed with `cmake --install` into
# a scratch prefix, the example's lines taken from the installed file, the job run
# under cron's environment (env -i, PATH=/usr/bin:/bin, umask 022) against the test
# INN over NNTPS with a login and a CA of the test's own. The article must reach the
# server, and the log hold the run's time and status and RNEWS's line that the server
# took it, readable by its owner alone.
#   cron.sh BUILD_DIR
set -euo pipefail
build=$1
tls=/var/lib/quorvel-test
[ -r "$tls/ca.pem" ] && [ "$(id -u)" -eq 0 ] || { echo "no test INN readers (scripts/inn.sh start)"; exit 77; }
dir=$(mktemp -d /tmp/quorvel-cron-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cmake --install "$build" --prefix "$dir/prefix" >/dev/null
example=$dir/prefix/share/doc/quorvel/examples/crontab
home=$dir/home
mkdir -p "$home/news/outbox"
subject="cron $(date +%s).$$"
python3 "$(dirname "$0")/pair.py" "$home/news/outbox" 0 tester@quorvel-demo.net "$subject" \
  "posted from cron"
printf -- '-- \nfrom cron\n' >"$home/.signature"
printf 'machine localhost login tester password s3cret\n' >"$home/.netrc"
chmod 600 "$home/.netrc"

# The example's settings, filled in as its comments ask; then its one job line, with
# cron's \% undone.
settings=()
while IFS= read -r line; do
  case "$line" in
    NNTPSERVER=*) settings+=("NNTPSERVER=nntps://localhost:1563") ;;
    "# SSL_CERT_FILE="*) settings+=("SSL_CERT_FILE=$tls/ca.pem") ;;
    [A-Z]*=*) settings+=("$line") ;;
  esac
done <"$example"
job=$(grep -E '^[*0-9]' "$example" | cut -d' ' -f6- | sed 's/\\%/%/g')
[ "${#settings[@]}" -ge 2 ] && [ -n "$job" ] || { echo "no settings or job line in $example"; exit 1; }
runjob() {
  (umask 022; cd "$home" && env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH=/usr/bin:/bin \
    "${settings[@]}" RNEWS_KEEP=0 timeout 60 /bin/sh -c "$job")
}
runjob

log=$home/news/quorvel.log
cat "$log"
status=0
# Runs with nothing to post add a line each, and say so.
for run in 1 2; do
  before=$(wc -l <"$log")
  runjob
  [ "$(wc -l <"$log")" -eq $((before + 1)) ] || { echo "FAIL: an idle run added $(($(wc -l <"$log") - before)) lines"; status=1; }
  tail -n 1 "$log" | grep -qE '^== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z quorvel: nothing to post$' ||
    { echo "FAIL: an idle run's line is: $(tail -n 1 "$log")"; status=1; }
done
# The log rotated as the installed logrotate example has it, filled in.
if [ -x /usr/sbin/logrotate ]; then
  sed "s|/home/you|$home|" "$dir/prefix/share/doc/quorvel/examples/quorvel.logrotate" >"$dir/rotate.conf"
  cp "$log" "$dir/log.before"
  /usr/sbin/logrotate -f -s "$dir/rotate.state" "$dir/rotate.conf" ||
    { echo "FAIL: logrotate refused the example"; status=1; }
  zcmp "$log.1.gz" "$dir/log.before" || { echo "FAIL: the log was not rotated whole"; status=1; }
  runjob
  [ "$(wc -l <"$log")" -eq 1 ] || { echo "FAIL: the new log does not begin anew"; status=1; }
  [ "$(stat -c %a "$log")" = 600 ] || { echo "FAIL: the new log is mode $(stat -c %a "$log")"; status=1; }
  mv "$dir/log.before" "$log"
else
  echo "logrotate is not installed: its example is not tried"
fi
grep -qE '^== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z quorvel$' "$log" || { echo "FAIL: no start time"; status=1; }
grep -qx '== exit 0' "$log" || { echo "FAIL: no exit status 0"; status=1; }
grep -qE '^RNEWS: localhost:1563 took <[^>]+>$' "$log" || { echo "FAIL: no line says the server took it"; status=1; }
[ "$(stat -c %a "$log")" = 600 ] || { echo "FAIL: the log is mode $(stat -c %a "$log")"; status=1; }
[ -z "$(ls -A "$home/news/outbox")" ] || { echo "FAIL: the outbox is not empty"; status=1; }
# The article, read back over NNTP from the server.
found=$(python3 "$(dirname "$0")/copies.py" "$subject")
[ "$found" = 1 ] || { echo "FAIL: the server holds $found copies of the article"; status=1; }
exit $status
