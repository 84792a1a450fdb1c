// `opsconsole serve`: the command line, the process's limits and signals
// around the server.
#pragma once

#include <string>
#include <vector>

#include "server/serve_flags.h"

namespace opsagent::server {

// Runs the server until SIGINT or SIGTERM and returns the exit status: 0
// after an orderly stop; 2, after one line on standard error, for a bad
// command line or a server that cannot start (a port or socket in use, a
// file that cannot be used). `args` are the words after "serve" (see
// ServeArguments).
int RunServe(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace opsagent::server
