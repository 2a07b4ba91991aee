# Sourced by the scripts that start servers. waitports HOST PORT...: waits up to 10 s
# for each port on HOST to take a connection.
waitports() {
  local host=$1 port
  shift
  for port in "$@"; do
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break
      sleep 0.1
    done
  done
}
