/*
 * Lower-cases and splits text by Unicode characters rather than bytes: each function decodes UTF-8
 * one character at a time, LowerRune maps it through the sorted kLowerRanges table, and IsSpace
 * decides where Fields cuts. LowerInPlace checks every character's width first and falls back to
 * ToLower's copy when any width changes.
 */
#include "cli/client/handler/process/text.h"

#include <algorithm>
#include <cstdint>

#include "cli/client/handler/process/lower_table.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace opsagent::handler::process {
namespace {

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return static_cast<uint8_t>(strutil::LowerASCII(static_cast<char>(r)));
  // upper_bound finds the first range whose Lo exceeds r, so the one before it is the only range
  // that can hold r. A Stride above 1 maps only every Stride-th character from Lo: with Stride 2,
  // Lo+3 stays as it is.
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                             [](uint32_t v, const LowerRange& range) { return v < range.Lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const LowerRange& range = *(it - 1);
  if (r > range.Hi || (r - range.Lo) % range.Stride != 0) return r;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + range.Delta);
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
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
    uint32_t r = utf8::Decode(s, i, width);
    utf8::Append(out, LowerRune(r));
    i += width;
  }
  return out;
}

void LowerInPlace(std::string& s) {
  char buf[4];
  std::string_view text(s);
  for (size_t i = 0; i < text.size();) {
    size_t width;
    uint32_t r = utf8::Decode(text, i, width);
    // An invalid byte (U+FFFD of width 1) changes width too.
    if (utf8::Encode(LowerRune(r), buf) != width) {
      // A change of width, such as Ⱥ (two bytes) to ⱥ (three), means the text must be rebuilt; the
      // view over s is not used after this.
      s = ToLower(s);
      return;
    }
    i += width;
  }
  for (size_t i = 0; i < text.size();) {
    size_t width;
    uint32_t r = utf8::Decode(text, i, width);
    // Same width as checked above: the bytes are overwritten where they are.
    utf8::Encode(LowerRune(r), &s[i]);
    i += width;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;  // start of the field being read
  for (size_t i = 0; i < s.size();) {
    size_t width;
    uint32_t r = utf8::Decode(s, i, width);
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

}  // namespace opsagent::handler::process
