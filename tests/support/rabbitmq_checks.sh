#!/usr/bin/env bash
# scripts/rabbitmq start and cluster-start refuse STOMP ports whose derived
# ports are out of range or taken, and stop/kill leave alone a process that
# is not the node's.
#   rabbitmq_checks.sh SCRIPT WORK_DIR
set -uo pipefail
script=${1:?SCRIPT}
work=${2:?WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
# rabbitmqctl drops an erl_crash.dump where it runs when it finds no node.
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

holder=""
stranger=""
cleanup() {
  # Should a check fail by starting a node after all, that node and its epmd go too.
  for d in "$work"/*/; do [ -f "$d/launcher.pid" ] && timeout 90 "$script" stop "$d" >/dev/null 2>&1; done
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$stranger" ] && kill "$stranger" 2>/dev/null
}
trap cleanup EXIT

# expect_refused NAME TEXT ARGS...: start exits non-zero, says TEXT and launched nothing.
expect_refused() {
  local name=$1 text=$2 out status
  shift 2
  out=$(timeout 60 "$script" start "$work/$name" "$@" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "$name: start $* succeeded"
  [[ $out == *"$text"* ]] || fail "$name: start $* said '$out', not '$text'"
  [ ! -f "$work/$name/launcher.pid" ] || fail "$name: start $* launched a node"
}

expect_refused not_a_number "not a port number" 61x13
expect_refused zero "not a port number" 0
expect_refused too_big "not a port number" 70000
# 61613 - 57000 > 0 but 1000 - 55000 is not.
expect_refused low "outside 1..65535" 1000
expect_refused epmd_low "the epmd port 0, outside 1..65535" 57000

# expect_cluster_refused NAME TEXT COMMAND ARGS...: the cluster command exits
# non-zero, says TEXT and launched no node.
expect_cluster_refused() {
  local name=$1 text=$2 command=$3 out status
  shift 3
  out=$(timeout 60 "$script" "$command" "$work/$name" "$@" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "$name: $command $* succeeded"
  [[ $out == *"$text"* ]] || fail "$name: $command $* said '$out', not '$text'"
  ! ls "$work/$name"/node*/launcher.pid > /dev/null 2>&1 || fail "$name: $command $* launched a node"
}

expect_cluster_refused same_ports "must differ" cluster-start 61001 61002 61001
expect_cluster_refused cluster_low "outside 1..65535" cluster-start 61001 1000 61003
expect_cluster_refused cluster_bad_port "not a port number" cluster-start 61001 x 61003
expect_cluster_refused node_four "node '4' is not 1, 2 or 3" cluster-kill 4
expect_cluster_refused node_zero "node '0' is not 1, 2 or 3" cluster-restart 0

# A listener on the distribution port of a STOMP port whose other ports are free.
exec {from_holder}< <(exec /usr/bin/python3 -c '
import random, socket, sys, time
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(500):
    stomp = random.randint(57001, 65535)
    if all(free(p) for p in (stomp, stomp - 55000, stomp - 57000)):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", stomp - 35000))
        except OSError:
            continue
        s.listen(1)
        print(stomp, flush=True)
        time.sleep(120)
        sys.exit(0)
sys.exit(1)
')
holder=$!
read -r -t 30 taken_stomp <&"$from_holder" || taken_stomp=""
if [ -z "$taken_stomp" ]; then
  fail "no free port set to test with"
else
  expect_refused dist_taken "the distribution port $((taken_stomp - 35000))" "$taken_stomp"
fi

# A node folder whose pid files name a process that is not the node.
setsid sleep 300 &
stranger=$!
node="$work/stale"
mkdir -p "$node"
echo ostrel-stale > "$node/name"
echo 64999 > "$node/stomp_port"
echo "$stranger" > "$node/launcher.pid"
echo "$stranger" > "$node/node.pid"
for cmd in kill stop; do
  out=$(timeout 120 "$script" "$cmd" "$node" 2>&1)
  kill -0 "$stranger" 2>/dev/null || { fail "$cmd killed pid $stranger, which is not the node's"; break; }
  [[ $out == *"no longer this node's"* ]] || fail "$cmd said '$out' about the foreign pid"
  echo "$stranger" > "$node/launcher.pid"
  echo "$stranger" > "$node/node.pid"
done

[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
