#include "pkg/strutil/strutil.h"

#include <cstdint>
#include <cstdio>

#include "pkg/utf8/utf8.h"

namespace opsagent::strutil {
namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

// The escape of an ASCII character that has a letter escape in Quote, or
// nullptr.
const char* LetterEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string_view NextPiece(std::string_view& text, char sep) {
  size_t end = text.find(sep);
  std::string_view piece = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return piece;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The character of `s` at `i` folded, and `i` moved past it: an ASCII letter
// in small case, the Kelvin sign as k, the long s as s, any other byte as
// itself.
char FoldNext(std::string_view s, size_t& i) {
  if (s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
    i += 3;
    return 'k';
  }
  if (s.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  return LowerASCII(s[i++]);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldNext(a, i) != FoldNext(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      if (const char* escape = LetterEscape(static_cast<char>(c))) {
        out += escape;
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t len;
    uint32_t cp = utf8::Decode(s, i, len);
    if (len == 1) {  // a byte of 0x80 or more that starts no valid sequence
      AppendHex(out, "\\x", c, 2);
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view PathBase(std::string_view path) {
  if (path.empty()) return path;
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace opsagent::strutil
