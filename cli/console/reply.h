// Reading the JSON text of an agent's answer.
#pragma once

#include <optional>
#include <string_view>

namespace opsagent::console {

// The text of the member `name` of the JSON object at the start of `text`,
// which must be valid JSON (it was decoded before). Where the name repeats,
// the last occurrence counts, as it does for the decoded value. Absent when
// there is no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

}  // namespace opsagent::console
