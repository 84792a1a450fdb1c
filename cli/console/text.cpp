#include "cli/console/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "cli/console/width_table.h"
#include "pkg/utf8/utf8.h"

namespace opsagent::console {
namespace {

template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], uint32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](uint32_t v, const CodeRange& range) { return v < range.lo; });
  // The ranges must be sorted by lo; upper_bound finds the first range starting after `r`, so only
  // the range before it can contain `r`.
  return it != std::begin(ranges) && r <= std::prev(it)->hi;
}

void AppendHex(std::string& out, const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

void AppendEscape(std::string& out, uint32_t r) {
  if (r < 0x80) {
    AppendHex(out, "\\x%02x", r);
  } else if (r <= 0xffff) {
    AppendHex(out, "\\u%04x", r);
  } else {
    AppendHex(out, "\\U%08x", r);
  }
}

// Space separators (Zs): the blanks that a trailing run is made of.
bool IsBlank(uint32_t r) {
  return r == ' ' || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x202f ||
         r == 0x205f || r == 0x3000;
}

// Where the trailing run of blanks of `s` starts (s.size() when none).
size_t TrailingBlanks(std::string_view s) {
  size_t start = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    uint32_t r = utf8::Decode(s, i, width);
    // Invalid sequences never count as blank, so they end a run.
    bool blank = utf8::Valid(s, i, width) && IsBlank(r);
    if (!blank) {
      // Any non-blank resets the start, so only the final run counts: for "a b  " the result is 3.
      start = s.size();
    } else if (start == s.size()) {
      start = i;
    }
    i += width;
  }
  return start;
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t blanks = TrailingBlanks(s);
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t r = utf8::Decode(s, i, width);
    if (b < 0x80) {
      // Blanks in the trailing run are escaped too, so "ok " becomes "ok\x20" and the space stays
      // visible.
      if (b < 0x20 || b == 0x7f || i >= blanks) {
        AppendEscape(out, b);
      } else {
        out.push_back(s[i]);
      }
    } else if (!utf8::Valid(s, i, width)) {
      AppendHex(out, "\\x%02x", b);
      // Only the lead byte is consumed, so the bytes after it are examined again on their own.
      width = 1;
    } else if (r < 0xa0 || i >= blanks || InRanges(kHiddenRanges, r)) {
      AppendEscape(out, r);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

size_t CharWidth(uint32_t r) {
  if (r < 0x300) return 1;
  if (InRanges(kCombiningRanges, r)) return 0;
  return InRanges(kWideRanges, r) ? 2 : 1;
}

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    n += CharWidth(utf8::Decode(s, i, width));
    i += width;
  }
  return n;
}

std::string Truncate(std::string_view s, size_t width) {
  if (DisplayWidth(s) <= width) return std::string(s);
  if (width == 0) return std::string();
  // Room for the characters kept, then one cell for the ellipsis.
  size_t room = width - 1, cells = 0, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    size_t cw = CharWidth(utf8::Decode(s, i, w));
    if (cells + cw > room) break;
    cells += cw;
    i += w;
    end = i;
  }
  return std::string(s.substr(0, end)) + "…";
}

std::string Pad(std::string_view s, size_t width, bool left) {
  size_t have = DisplayWidth(s);
  // Pad never shortens text that is already at or over `width`.
  if (have >= width) return std::string(s);
  std::string fill(width - have, ' ');
  return left ? std::string(s) + fill : fill + std::string(s);
}

}  // namespace opsagent::console
