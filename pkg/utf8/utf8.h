// UTF-8 decoding and encoding, shared by the JSON codec and the text rules
// of process selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace opsagent::utf8 {

// U+FFFD, the character that stands in for bytes that are not valid UTF-8.
inline constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the character at s[i] (i < s.size()). A byte that does not start
// a valid sequence (overlong forms, surrogates and values above U+10FFFF are
// invalid) decodes as kReplacement with width 1, so every invalid byte
// stands for one replacement character.
uint32_t Decode(std::string_view s, size_t i, size_t& width);

// True when the sequence at s[i] is valid, in which case `width` is its
// length; an ASCII byte is a valid sequence of width 1.
inline bool Valid(std::string_view s, size_t i, size_t& width) {
  uint32_t r = Decode(s, i, width);
  return r != kReplacement || width == 3;  // U+FFFD itself is three bytes
}

// Writes the encoding of `r` (at most U+10FFFF, not a surrogate) to `out`,
// which has room for 4 bytes; returns its length.
size_t Encode(uint32_t r, char* out);

// Appends the encoding of `r` (at most U+10FFFF, not a surrogate).
inline void Append(std::string& out, uint32_t r) {
  char buf[4];
  out.append(buf, Encode(r, buf));
}

}  // namespace opsagent::utf8
