#!/usr/bin/env bash
# Builds the agent (optimised, g++) and runs it with the given options, e.g.
#   ./run.sh -server 127.0.0.1:7071
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --build
cmake --preset agent >/dev/null
cmake --build --preset agent >/dev/null
exec ./build/agent/cli/client/opsagent "$@"
