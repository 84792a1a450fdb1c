/*
 * Quote escapes text for one log line in a single pass, copying printable ASCII and valid UTF-8 as
 * they stand. ASCII bytes go through a switch of named escapes, then a \xNN test. Bytes from 0x80
 * up go to utf8::Decode, whose returned length tells a stray byte (1) from a whole character,
 * which is escaped only when it is a C1 control or U+2028/U+2029.
 */
#include "pkg/rpc/quote.h"

#include <cstdint>
#include <cstdio>

#include "pkg/utf8/utf8.h"

namespace opsagent::rpc {
namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // `i` is advanced before the switch, so each `continue` moves on to the next byte.
    if (c < 0x80) {
      i++;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      // DEL (0x7F) is not below 0x20 but is escaped too; for example 0x1F becomes \x1f.
      if (c < 0x20 || c == 0x7F) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t len;
    uint32_t cp = utf8::Decode(s, i, len);
    // Only this one byte is consumed, so the bytes after it are examined afresh: "a\xe6\x97b"
    // gives \xe6, then \x97, then b.
    if (len == 1) {  // a byte of 0x80 or more that starts no valid sequence
      AppendHex(out, "\\x", c, 2);
      i++;
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      AppendHex(out, "\\u", cp, 4);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace opsagent::rpc
