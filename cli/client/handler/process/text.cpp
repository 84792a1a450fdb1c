#include "cli/client/handler/process/text.h"

#include <algorithm>
#include <cstdint>

#include "cli/client/handler/process/lower_table.h"

namespace opsagent::handler::process {
namespace {

constexpr uint32_t kInvalid = 0xFFFD;

// Decodes one character at s[i]; invalid bytes decode as kInvalid, width 1.
uint32_t Decode(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() - i < n || b(1) < lo || b(1) > hi) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    if (k > 1 && (b(k) < 0x80 || b(k) > 0xBF)) return kInvalid;
    r = (r << 6) | (b(k) & 0x3F);
  }
  width = n;
  return r;
}

void Append(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                             [](uint32_t v, const LowerRange& range) { return v < range.lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const LowerRange& range = *(it - 1);
  if (r > range.hi || (r - range.lo) % range.stride != 0) return r;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + range.delta);
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width;
    uint32_t r = Decode(s, i, width);
    Append(out, LowerRune(r));
    i += width;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;  // start of the field being read
  for (size_t i = 0; i < s.size();) {
    size_t width;
    uint32_t r = Decode(s, i, width);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string_view PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace opsagent::handler::process
