/*
 * Returns the unchanged JSON text of one member, found by parsing the whole text; nothing if
 * parsing fails or the member is absent.
 */
#include "cli/console/reply.h"

#include "pkg/json/raw.h"

namespace opsagent::console {

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  auto [v, err] = json::ParseRaw(text);
  if (err) return std::nullopt;
  std::optional<json::RawValue> member = v.Find(name);
  if (!member) return std::nullopt;
  return member->Text();
}

}  // namespace opsagent::console
