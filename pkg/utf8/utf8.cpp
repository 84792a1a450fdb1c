/*
 * Decodes one UTF-8 character at a time and encodes a code point back into one to four bytes. The
 * lead byte picks the sequence length, and the allowed range of the second byte is narrowed for
 * some lead bytes, so invalid forms are rejected before any bits are combined.
 */
#include "pkg/utf8/utf8.h"

namespace opsagent::utf8 {

uint32_t Decode(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t r;
  // For example, lead byte E0 raises lo to A0, so E0 80 AF is refused at its second byte.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  // The length check comes before b(1) is read, so a sequence cut short, such as E2 80, yields
  // kReplacement with width 1 and nothing past the view is read.
  if (s.size() - i < n || b(1) < lo || b(1) > hi) return kReplacement;
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return kReplacement;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Width is set only here, so every failing path keeps the width of 1 set above.
  width = n;
  return r;
}

size_t Encode(uint32_t r, char* out) {
  auto byte = [](uint32_t v) { return static_cast<char>(v); };
  if (r < 0x80) {
    out[0] = byte(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = byte(0xC0 | (r >> 6));
    out[1] = byte(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = byte(0xE0 | (r >> 12));
    out[1] = byte(0x80 | ((r >> 6) & 0x3F));
    out[2] = byte(0x80 | (r & 0x3F));
    return 3;
  }
  // Four bytes cover 0x10000 and up; for example, U+1F600 gives F0 9F 98 80.
  out[0] = byte(0xF0 | (r >> 18));
  out[1] = byte(0x80 | ((r >> 12) & 0x3F));
  out[2] = byte(0x80 | ((r >> 6) & 0x3F));
  out[3] = byte(0x80 | (r & 0x3F));
  return 4;
}

}  // namespace opsagent::utf8
