// How the server names agents and shows what they sent in log lines and
// messages: text from a peer is escaped and bounded, never passed through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace opsagent::server {

// `s` as it is when it holds only printable text and starts and ends with
// no blank; otherwise in double quotes with control characters, invalid
// UTF-8, quotes and backslashes escaped (strutil::Quote).
std::string Shown(std::string_view s);

// `s` cut to at most `max` bytes (not splitting a UTF-8 character), with
// "..." in place of what was cut.
std::string Clip(std::string_view s, size_t max);

// "agent 3 (web1)"; "agent 3" while the host name is unknown.
std::string AgentLabel(int64_t id, std::string_view host);

// Longest host name shown in a message about an agent.
inline constexpr size_t kShownHost = 255;

}  // namespace opsagent::server
