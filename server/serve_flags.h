// The command line of `opsconsole serve`:
//   opsconsole serve [-listen HOST:PORT] [-control PATH] [-control-group GROUP]
//                    [-max-agents N] [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]]
//                    [-db PATH]
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace opsagent::server {

inline constexpr const char* kDefaultListen = "localhost:7071";

struct ServeFlags {
  std::string Listen = kDefaultListen;
  std::string Control;       // "" for the default path
  std::string ControlGroup;  // "" for an owner-only socket
  int64_t MaxAgents = 0;     // 0: from the descriptor limit
  std::string DB;            // the fleet's database; "" for the default path
  // TLS: the server's certificate and key (both or neither), and the
  // authorities whose certificate every agent must show.
  std::string TLSCert, TLSKey, TLSClientCA;
  // Refuse an agent whose reported host name is not among its
  // certificate's names (with -tls-client-ca).
  bool TLSRequireNameMatch = false;
  // When set, the process must end with this status after writing `Output`
  // to standard error: 0 for a help request, 2 for a bad command line.
  int ExitStatus = -1;
  std::string Output;
};

// The usage text; `controlPath`, `maxAgents` and `dbPath` are shown as the
// defaults.
std::string ServeUsage(const std::string& argv0, const std::string& controlPath, int64_t maxAgents,
                       const std::string& dbPath);

// Parses the words after "serve": options with one or two dashes, each value
// after "=" or as the next word. No other words are taken.
ServeFlags ParseServeFlags(const std::string& argv0, const std::vector<std::string>& args,
                           const std::string& controlPath, int64_t maxAgents,
                           const std::string& dbPath);

// Where the fleet's database is kept by default, with `env` reading the
// environment: $STATE_DIRECTORY/fleet.db under systemd's StateDirectory=
// (the packaged service: /var/lib/opsconsole), else
// $XDG_STATE_HOME/opsconsole/fleet.db, else
// $HOME/.local/state/opsconsole/fleet.db; "fleet.db" when none is set.
std::string DefaultDBPath(const std::function<const char*(const char*)>& env);

// When the first word of `args` (the words after the program's name) that
// is not an option or an option's value is "serve": the words for the
// server, the options before "serve" followed by the words after it. Every
// option written without "=" takes the next word as its value, except -h
// and -help. Nothing otherwise.
std::optional<std::vector<std::string>> ServeArguments(const std::vector<std::string>& args);

}  // namespace opsagent::server
