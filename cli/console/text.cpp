#include "cli/console/text.h"

#include <cstdio>

#include "pkg/utf8/utf8.h"

namespace opsagent::console {
namespace {

void AppendHex(std::string& out, const char* prefix, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%s%02x", prefix, v);
  out += buf;
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) {
      AppendHex(out, "\\x", b);
    } else if (b < 0x80) {
      out.push_back(s[i]);
    } else if (!utf8::Valid(s, i, width)) {
      AppendHex(out, "\\x", b);
      width = 1;
    } else if (uint32_t r = utf8::Decode(s, i, width); r < 0xa0) {
      AppendHex(out, "\\u00", r);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    utf8::Decode(s, i, width);
    i += width;
    ++n;
  }
  return n;
}

std::string Truncate(std::string_view s, size_t width) {
  if (DisplayWidth(s) <= width) return std::string(s);
  if (width == 0) return std::string();
  std::string out;
  size_t cols = 0;
  for (size_t i = 0; i < s.size() && cols + 1 < width; ++cols) {
    size_t w = 1;
    utf8::Decode(s, i, w);
    out.append(s.substr(i, w));
    i += w;
  }
  return out + "…";
}

std::string Pad(std::string_view s, size_t width, bool left) {
  size_t have = DisplayWidth(s);
  if (have >= width) return std::string(s);
  std::string fill(width - have, ' ');
  return left ? std::string(s) + fill : fill + std::string(s);
}

}  // namespace opsagent::console
