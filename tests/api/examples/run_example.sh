#!/usr/bin/env bash
# Runs one example program against the test broker, as a user would.
#   run_example.sh NAME BINDIR
# The broker is the one named by OSTREL_TEST_STOMP_PORT (TLS: OSTREL_TEST_STOMP_TLS_PORT
# and OSTREL_TEST_TLS_DIR); without it the test is skipped (77), unless
# OSTREL_REQUIRE_RABBITMQ=1. With OSTREL_TEST_NODE_DIR the failover example also
# loses its connections midway (scripts/rabbitmq close-connections).
set -euo pipefail
name=${1:?NAME}
bin=${2:?BINDIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [ -z "${OSTREL_TEST_STOMP_PORT:-}" ]; then
  [ "${OSTREL_REQUIRE_RABBITMQ:-}" = 1 ] && { echo "OSTREL_TEST_STOMP_PORT is not set" >&2; exit 1; }
  exit 77
fi
url="stomp://127.0.0.1:$OSTREL_TEST_STOMP_PORT"
work=$(mktemp -d)
trap '[ -z "${pid:-}" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# Polls for a line in the file, for up to 30 s.
wait_for() {
  local pattern=$1 file=$2
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$pattern'; output so far:" >&2
  cat "$file" >&2
  return 1
}

case "$name" in
  example_tls)
    : "${OSTREL_TEST_STOMP_TLS_PORT:?}" "${OSTREL_TEST_TLS_DIR:?}"
    tls=$OSTREL_TEST_TLS_DIR
    exec "$bin/$name" \
      "stomp+ssl://localhost:$OSTREL_TEST_STOMP_TLS_PORT?tls.ca=$tls/ca.pem&tls.cert=$tls/client.pem&tls.key=$tls/client.key"
    ;;
  example_failover_recovery)
    # Nothing listens on port 1: the list moves on to the test broker.
    failover="failover:(stomp://127.0.0.1:1,$url)?randomize=false&recovery=true"
    if [ -z "${OSTREL_TEST_NODE_DIR:-}" ]; then exec "$bin/$name" "$failover" 20; fi
    "$bin/$name" "$failover" 40 > "$work/out" 2>&1 &
    pid=$!
    wait_for "^connected to" "$work/out"
    sleep 1.5
    "$root/scripts/rabbitmq" close-connections "$OSTREL_TEST_NODE_DIR"
    status=0
    wait "$pid" || status=$?
    pid=
    cat "$work/out"
    [ "$status" -eq 0 ] || { echo "the example exited with $status" >&2; exit 1; }
    grep -q "^connection event: The connection to the broker was recovered" "$work/out" ||
      { echo "no recovery was reported" >&2; exit 1; }
    ;;
  example_listener)
    queue="ostrel-example-work-$$"
    "$bin/$name" "$url" "$queue" > "$work/out" 2>&1 &
    pid=$!
    wait_for "^listening on" "$work/out"
    "$bin/example_async_publish" "$url" "$queue" 5
    for _ in $(seq 300); do
      [ "$(grep -c '^handled:' "$work/out")" -ge 5 ] && break
      sleep 0.1
    done
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    cat "$work/out"
    [ "$status" -eq 0 ] || { echo "the listener exited with $status" >&2; exit 1; }
    grep -qx "stopped cleanly after 5 messages" "$work/out" || { echo "the listener did not stop cleanly" >&2; exit 1; }
    ;;
  example_log_statistics)
    "$bin/$name" "$url" "ostrel-example-log-$$" 10 > "$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    cat "$work/out"
    grep -q "^log \[connection\] \[1\] connected to stomp://127.0.0.1" "$work/out" || { echo "no connect was logged" >&2; exit 1; }
    grep -q "^messages sent 10, delivered 10, acknowledged 1$" "$work/out" || { echo "wrong statistics" >&2; exit 1; }
    ;;
  *)
    exec "$bin/$name" "$url"
    ;;
esac
