#include "pkg/json/syntax.h"

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::json::syntax {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "'x'" for a printable byte, "'\\xNN'" for any other.
std::string Describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && c != '\'') return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// An iterative reader: the kinds of the open containers live on an explicit
// stack, so nesting depth costs heap, not call stack.
class Reader {
 public:
  Reader(std::string_view text, Builder* builder) : s(text), b(builder) {}

  Error Run(size_t* begin, size_t* end) {
    bool first = true;
    for (;;) {
      // Read the start of a value (a scalar, or the opening of a container).
      skipSpace();
      if (atEnd()) return ErrUnexpectedEnd();
      if (first) {
        *begin = pos;
        first = false;
      }
      if (++values > kMaxValues) {
        return Error::New("json: more than " + std::to_string(kMaxValues) + " values at offset " +
                          std::to_string(pos));
      }
      char c = s[pos];
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) {
          return Error::New("json: exceeded max depth at offset " + std::to_string(pos));
        }
        ++pos;
        skipSpace();
        if (atEnd()) return ErrUnexpectedEnd();
        bool object = c == '{';
        if (b != nullptr) b->Open(object);
        if (s[pos] == (object ? '}' : ']')) {
          ++pos;
          if (b != nullptr) b->Close();
        } else {
          open.push_back(object);
          if (object && !readKey()) return err;
          continue;
        }
      } else if (!readScalar()) {
        return err;
      }
      // A value is complete: add it to its container, closing containers as
      // their ends come, until another value is due.
      for (;;) {
        if (open.empty()) {
          *end = pos;
          return Error();
        }
        if (b != nullptr) b->Add();
        bool object = open.back();
        skipSpace();
        if (atEnd()) return ErrUnexpectedEnd();
        char d = s[pos];
        if (d == ',') {
          ++pos;
          if (object && !readKey()) return err;
          break;
        }
        if (d != (object ? '}' : ']')) {
          return Error::New("json: invalid character " + Describe(d) + " after " +
                            (object ? "object key:value pair" : "array element") + " at offset " +
                            std::to_string(pos));
        }
        ++pos;
        open.pop_back();
        if (b != nullptr) b->Close();
      }
    }
  }

 private:
  bool atEnd() const { return pos >= s.size(); }
  void skipSpace() {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
  }
  bool setEnd() {
    err = ErrUnexpectedEnd();
    return false;
  }
  bool unexpected(std::string_view context) {
    err = Error::New("json: invalid character " + Describe(s[pos]) + " " + std::string(context) +
                     " at offset " + std::to_string(pos));
    return false;
  }

  // Reads `"name" :`.
  bool readKey() {
    skipSpace();
    if (atEnd()) return setEnd();
    if (s[pos] != '"') return unexpected("looking for beginning of object key string");
    size_t start = pos;
    if (!readString()) return false;
    if (b != nullptr) b->Key(s.substr(start + 1, pos - start - 2));
    skipSpace();
    if (atEnd()) return setEnd();
    if (s[pos] != ':') return unexpected("after object key");
    ++pos;
    return true;
  }

  bool readScalar() {
    size_t start = pos;
    char c = s[pos];
    bool ok;
    if (c == '"') {
      ok = readString();
    } else if (c == '-' || IsDigit(c)) {
      ok = readNumber();
    } else if (c == 't') {
      ok = readLiteral("true");
    } else if (c == 'f') {
      ok = readLiteral("false");
    } else if (c == 'n') {
      ok = readLiteral("null");
    } else {
      return unexpected("looking for beginning of value");
    }
    if (ok && b != nullptr) b->Scalar(s.substr(start, pos - start));
    return ok;
  }

  bool readLiteral(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (atEnd()) return setEnd();
      if (s[pos] != word[i]) return unexpected("in literal " + std::string(word));
      ++pos;
    }
    return true;
  }

  bool readDigits() {
    if (atEnd()) return setEnd();
    if (!IsDigit(s[pos])) return unexpected("in numeric literal");
    while (!atEnd() && IsDigit(s[pos])) ++pos;
    return true;
  }

  // A number ends at the first byte that cannot continue it; what follows is
  // judged by the surrounding value.
  bool readNumber() {
    if (s[pos] == '-') {
      ++pos;
      if (atEnd()) return setEnd();
    }
    if (s[pos] == '0') {
      ++pos;
    } else if (!readDigits()) {
      return false;
    }
    if (!atEnd() && s[pos] == '.') {
      ++pos;
      if (!readDigits()) return false;
    }
    if (!atEnd() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (!atEnd() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (!readDigits()) return false;
    }
    return true;
  }

  // Reads a string at `pos` (the opening quote) up to and including its
  // closing quote. Any byte from 0x80 on is allowed here: the decoder
  // replaces those that are not valid UTF-8.
  bool readString() {
    ++pos;
    for (;;) {
      pos = StringStop(s, pos);
      if (atEnd()) return setEnd();
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c != '\\') return unexpected("in string literal");
      ++pos;
      if (atEnd()) return setEnd();
      switch (s[pos]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos;
          break;
        case 'u':
          ++pos;
          if (!readHex4()) return false;
          break;
        default:
          return unexpected("in string escape code");
      }
    }
  }

  bool readHex4() {
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return setEnd();
      if (strutil::HexDigit(s[pos]) < 0) return unexpected("in \\u hexadecimal character escape");
      ++pos;
    }
    return true;
  }

  std::string_view s;
  Builder* const b;
  size_t pos = 0;
  std::vector<bool> open;  // per open container: true for an object
  size_t values = 0;       // values started so far
  Error err;
};

}  // namespace

Error Read(std::string_view text, bool whole, Builder* builder, size_t* begin, size_t* end) {
  if (Error err = Reader(text, builder).Run(begin, end)) return err;
  if (!whole) return Error();
  size_t rest = *end;
  while (rest < text.size() && IsSpace(text[rest])) ++rest;
  if (rest == text.size()) return Error();
  return Error::New("json: invalid character " + Describe(text[rest]) +
                    " after top-level value at offset " + std::to_string(rest));
}

}  // namespace opsagent::json::syntax
