#!/usr/bin/env bash
# Builds the agent and opsconsole, the operations server with its console
# (optimised, g++).
#   ./run.sh                          starts the server (opsconsole serve), a
#                                     local agent connected to it, and the
#                                     console's prompt; leaving the prompt
#                                     (quit, Ctrl-D) stops all three
#   ./run.sh -server 127.0.0.1:7071   runs the agent alone with these options
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --build
cmake --preset agent >/dev/null
agent=./build/agent/cli/client/opsagent
if [ $# -gt 0 ]; then
  cmake --build --preset agent >/dev/null
  exec "$agent" "$@"
fi
cmake --build build/agent --target opsagent opsconsole >/dev/null
console=./build/agent/cli/console/opsconsole
addr=127.0.0.1:7071
# A control socket of its own, beside the build: a server already running
# at the default place is left alone.
sock=$PWD/build/agent/opsconsole.sock
server_log=build/agent/opsconsole.log
# The fleet's database too: the hosts this checkout has seen.
db=$PWD/build/agent/fleet.db
agent_log=build/agent/opsagent.log

# The server and the agent run in sessions of their own, so that Ctrl-C at
# the prompt is meant for the prompt alone, and log to files.
setsid "$console" serve -listen "$addr" -control "$sock" -db "$db" 2>"$server_log" </dev/null &
server_pid=$!
agent_pid=
stop() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT

# The server is ready once it has said where its control socket is.
for _ in $(seq 100); do
  grep -q "control socket" "$server_log" && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the server did not start ($server_log):" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done
setsid "$agent" -server "$addr" 2>"$agent_log" </dev/null &
agent_pid=$!
# The prompt opens once the agent has said who it is (ping needs no target
# while one agent is connected).
for _ in $(seq 50); do
  "$console" -control "$sock" -timeout 1s ping >/dev/null 2>&1 && break
  sleep 0.1
done
echo "server: pid $server_pid, log in $server_log; local agent: pid $agent_pid, log in $agent_log"
echo "from another terminal: $console -control $sock agents"
"$console" -control "$sock"
