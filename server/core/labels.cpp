#include "server/core/labels.h"

#include <algorithm>

#include "pkg/strutil/strutil.h"

namespace opsagent::server {

std::string Shown(std::string_view s) {
  std::string quoted = strutil::Quote(s);
  // Quote writes every character as it is except '"' and '\\', which take
  // one byte more each, and what needs an escape, which takes more than
  // that: so the size tells whether anything besides those was escaped.
  size_t plainSize = s.size() + 2 + static_cast<size_t>(std::count(s.begin(), s.end(), '"')) +
                     static_cast<size_t>(std::count(s.begin(), s.end(), '\\'));
  // Blanks at either end would not show without the quotes.
  bool edges = !s.empty() && (s.front() == ' ' || s.back() == ' ');
  return quoted.size() == plainSize && !edges ? std::string(s) : quoted;
}

std::string Clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t keep = max < 3 ? 0 : max - 3;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return std::string(s.substr(0, keep)) + "...";
}

std::string AgentLabel(int64_t id, std::string_view host) {
  std::string label = "agent " + std::to_string(id);
  if (!host.empty()) label += " (" + Shown(Clip(host, kShownHost)) + ")";
  return label;
}

}  // namespace opsagent::server
