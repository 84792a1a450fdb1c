#!/usr/bin/env bash
# Builds the agent and the operator console (optimised, g++).
#   ./run.sh                          starts the console with a local agent
#                                     already connected to it; leaving the
#                                     console (quit, Ctrl-D) stops that agent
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
log=build/agent/opsagent.log
# The agent dials once the console listens. It runs in a session of its own,
# so that Ctrl-C at the prompt is not meant for it, and logs to a file.
(sleep 0.3 && exec setsid "$agent" -server "$addr" 2>"$log" </dev/null) &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null || true' EXIT
echo "local agent: pid $agent_pid, log in $log"
"$console" -listen "$addr" -wait 10s
