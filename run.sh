#!/usr/bin/env bash
# Builds the agent (optimised, g++) and runs it with the given options, e.g.
#   ./run.sh -server 127.0.0.1:7071
set -euo pipefail
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release --target opsagent >/dev/null
exec ./build/release/cli/client/opsagent "$@"
