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
  Reader(std::string_view s, Builder* b) : s_(s), b_(b) {}

  Error Run(size_t* begin, size_t* end) {
    bool first = true;
    for (;;) {
      // Read the start of a value (a scalar, or the opening of a container).
      skipSpace();
      if (atEnd()) return ErrUnexpectedEnd();
      if (first) {
        *begin = pos_;
        first = false;
      }
      if (++values_ > kMaxValues) {
        return Error::New("json: more than " + std::to_string(kMaxValues) + " values at offset " +
                          std::to_string(pos_));
      }
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
          return Error::New("json: exceeded max depth at offset " + std::to_string(pos_));
        }
        ++pos_;
        skipSpace();
        if (atEnd()) return ErrUnexpectedEnd();
        bool object = c == '{';
        if (b_ != nullptr) b_->Open(object);
        if (s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          if (b_ != nullptr) b_->Close();
        } else {
          open_.push_back(object);
          if (object && !readKey()) return err_;
          continue;
        }
      } else if (!readScalar()) {
        return err_;
      }
      // A value is complete: add it to its container, closing containers as
      // their ends come, until another value is due.
      for (;;) {
        if (open_.empty()) {
          *end = pos_;
          return Error();
        }
        if (b_ != nullptr) b_->Add();
        bool object = open_.back();
        skipSpace();
        if (atEnd()) return ErrUnexpectedEnd();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (object && !readKey()) return err_;
          break;
        }
        if (d != (object ? '}' : ']')) {
          return Error::New("json: invalid character " + Describe(d) + " after " +
                            (object ? "object key:value pair" : "array element") + " at offset " +
                            std::to_string(pos_));
        }
        ++pos_;
        open_.pop_back();
        if (b_ != nullptr) b_->Close();
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool setEnd() {
    err_ = ErrUnexpectedEnd();
    return false;
  }
  bool unexpected(std::string_view context) {
    err_ = Error::New("json: invalid character " + Describe(s_[pos_]) + " " + std::string(context) +
                      " at offset " + std::to_string(pos_));
    return false;
  }

  // Reads `"name" :`.
  bool readKey() {
    skipSpace();
    if (atEnd()) return setEnd();
    if (s_[pos_] != '"') return unexpected("looking for beginning of object key string");
    size_t start = pos_;
    if (!readString()) return false;
    if (b_ != nullptr) b_->Key(s_.substr(start + 1, pos_ - start - 2));
    skipSpace();
    if (atEnd()) return setEnd();
    if (s_[pos_] != ':') return unexpected("after object key");
    ++pos_;
    return true;
  }

  bool readScalar() {
    size_t start = pos_;
    char c = s_[pos_];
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
    if (ok && b_ != nullptr) b_->Scalar(s_.substr(start, pos_ - start));
    return ok;
  }

  bool readLiteral(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (atEnd()) return setEnd();
      if (s_[pos_] != word[i]) return unexpected("in literal " + std::string(word));
      ++pos_;
    }
    return true;
  }

  bool readDigits() {
    if (atEnd()) return setEnd();
    if (!IsDigit(s_[pos_])) return unexpected("in numeric literal");
    while (!atEnd() && IsDigit(s_[pos_])) ++pos_;
    return true;
  }

  // A number ends at the first byte that cannot continue it; what follows is
  // judged by the surrounding value.
  bool readNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return setEnd();
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!readDigits()) {
      return false;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!readDigits()) return false;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!readDigits()) return false;
    }
    return true;
  }

  // Reads a string at pos_ (the opening quote) up to and including its
  // closing quote. Any byte from 0x80 on is allowed here: the decoder
  // replaces those that are not valid UTF-8.
  bool readString() {
    ++pos_;
    for (;;) {
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (atEnd()) return setEnd();
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return unexpected("in string literal");
      ++pos_;
      if (atEnd()) return setEnd();
      switch (s_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          ++pos_;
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
      if (strutil::HexDigit(s_[pos_]) < 0) return unexpected("in \\u hexadecimal character escape");
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  Builder* const b_;
  size_t pos_ = 0;
  std::vector<bool> open_;  // per open container: true for an object
  size_t values_ = 0;       // values started so far
  Error err_;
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
