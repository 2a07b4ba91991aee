#!/usr/bin/env bash
# Every environment variable the programs read is in the README's table of settings,
# and every one in the table is read. OpenSSL's trust store variables are read through
# the names OpenSSL gives (X509_get_default_cert_file_env), so they are looked for as
# those calls.
#   envtable.sh SOURCE_DIR
set -euo pipefail
cd "$1"
read=$( (grep -rhoE 'getenv\("[A-Z_]+"\)' src | sed -E 's/getenv\("(.*)"\)/\1/'
  grep -rqF 'getenv(X509_get_default_cert_file_env())' src && echo SSL_CERT_FILE
  grep -rqF 'getenv(X509_get_default_cert_dir_env())' src && echo SSL_CERT_DIR) | sort -u)
# The rows of the table whose header is "| variable | read by | default | what it sets |".
table=$(awk '/^\| variable \| read by \| default \| what it sets \|$/ { on = 1; next }
  on && !/^\|/ { on = 0 }
  on && /^\| `[A-Z_]+` \|/ { sub(/^\| `/, ""); sub(/`.*/, ""); print }' README.md | sort -u)
[ -n "$table" ] || { echo "no table of settings in README.md"; exit 1; }
status=0
missing=$(comm -23 <(echo "$read") <(echo "$table"))
unread=$(comm -13 <(echo "$read") <(echo "$table"))
[ -z "$missing" ] || { echo "read but not in the README's table: $missing"; status=1; }
[ -z "$unread" ] || { echo "in the README's table but read nowhere: $unread"; status=1; }
[ $status -ne 0 ] || echo "the table names the $(echo "$read" | wc -l) variables read"
exit $status
