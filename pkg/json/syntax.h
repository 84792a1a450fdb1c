// The grammar of a JSON text, shared by the two readers: the value reader
// (value.h), which builds a tree, and the raw reader (raw.h), which only
// checks the text and keeps it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::json::syntax {

// JSON's white space: blank, tab, line feed, carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first byte at or after `from` that ends a run of plain
// string content: a quote, a backslash or a control byte (below 0x20);
// s.size() when there is none. Eight bytes are looked at a time: in each
// test below, the lowest flagged byte of a word is the first that matches
// (a borrow only flags bytes above a true match).
inline size_t StringStop(std::string_view s, size_t from) {
  const char* p = s.data();
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
      uint64_t hit = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                     ((x - kOnes * 0x20) & ~x);
      hit &= kHigh;
      if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit) / 8);
    }
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return s.size();
}

// Told what the reader finds, in text order. Every view points into the text
// being read.
class Builder {
 public:
  virtual ~Builder() = default;
  // A complete number, literal or string (quotes included), as written.
  virtual void Scalar(std::string_view text) = 0;
  // An object or array opens; an empty one opens and closes at once.
  virtual void Open(bool object) = 0;
  // The name of the next member of the innermost open object, as written
  // between its quotes.
  virtual void Key(std::string_view text) = 0;
  // The value completed last joins the innermost open container.
  virtual void Add() = 0;
  // The innermost open container is complete.
  virtual void Close() = 0;
};

// Reads one value from `text`, skipping white space before it, and tells
// `builder` (nullptr: nobody) what it holds. On success [*begin, *end) is the
// value's text. Bytes after it are not examined, unless `whole`: then only
// white space may follow. Input that ends before the value is complete fails
// with ErrUnexpectedEnd(); any other malformed input with a syntax error
// naming the offending character and its offset. More than kMaxDepth levels
// of nesting, or more than kMaxValues values, fail too.
Error Read(std::string_view text, bool whole, Builder* builder, size_t* begin, size_t* end);

}  // namespace opsagent::json::syntax
