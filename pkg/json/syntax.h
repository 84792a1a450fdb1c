// The grammar of a JSON text, shared by the two readers: the value reader
// (value.h), which builds a tree, and the raw reader (raw.h), which only
// checks the text and keeps it.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::json::syntax {

// JSON's white space: blank, tab, line feed, carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
