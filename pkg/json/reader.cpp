#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "pkg/json/value.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace opsagent::json {

Value::~Value() {
  if (kind() != Kind::kArray && kind() != Kind::kObject) return;
  std::vector<Value> pending;
  TakeChildren(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.TakeChildren(pending);
  }
}

void Value::TakeChildren(std::vector<Value>& pending) {
  auto nested = [](const Value& v) {
    return v.kind() == Kind::kArray || v.kind() == Kind::kObject;
  };
  if (auto* a = std::get_if<Array>(&v_)) {
    for (Value& e : *a) {
      if (nested(e)) pending.push_back(std::move(e));
    }
    a->clear();
  } else if (auto* o = std::get_if<Object>(&v_)) {
    for (auto& [name, e] : *o) {
      if (nested(e)) pending.push_back(std::move(e));
    }
    o->clear();
  }
}

const Value* Value::Find(std::string_view name) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

void Encode(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.bool_value());
      break;
    case Value::Kind::kNumber:
      w.Raw(v.number_text());
      break;
    case Value::Kind::kString:
      w.String(v.string_value());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.array()) Encode(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [name, e] : v.object()) {
        w.Key(name);
        Encode(w, e);
      }
      w.EndObject();
      break;
  }
}

const Error& ErrUnexpectedEnd() {
  static const Error err = Error::New("unexpected end of JSON input");
  return err;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && c != '\'') return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// An iterative reader: containers under construction live on an explicit
// stack, so nesting depth costs heap, not call stack.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Run(size_t* consumed) {
    Value v;
    for (;;) {
      // Read the start of a value (a scalar, or the opening of a container).
      SkipSpace();
      if (AtEnd()) return End();
      if (++values_ > kMaxValues) {
        return Fail("json: more than " + std::to_string(kMaxValues) + " values at offset " +
                    std::to_string(pos_));
      }
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
          return Fail("json: exceeded max depth at offset " + std::to_string(pos_));
        }
        ++pos_;
        SkipSpace();
        if (AtEnd()) return End();
        bool object = c == '{';
        if (s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          v = object ? Value::MakeObject({}) : Value::MakeArray({});
        } else {
          stack_.push_back(Frame{object, {}, {}, {}});
          if (object && !ReadKey()) return {Value(), err_};
          continue;
        }
      } else if (!ReadScalar(v)) {
        return {Value(), err_};
      }
      // A value is complete: add it to its container, closing containers as
      // their ends come, until another value is due.
      for (;;) {
        if (stack_.empty()) {
          if (consumed != nullptr) *consumed = pos_;
          return {std::move(v), Error()};
        }
        Frame& top = stack_.back();
        if (top.object) {
          top.members.insert_or_assign(std::move(top.key), std::move(v));
        } else {
          top.elements.push_back(std::move(v));
        }
        SkipSpace();
        if (AtEnd()) return End();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (top.object && !ReadKey()) return {Value(), err_};
          break;
        }
        if (d != (top.object ? '}' : ']')) {
          return Fail("json: invalid character " + Describe(d) + " after " +
                      (top.object ? "object key:value pair" : "array element") + " at offset " +
                      std::to_string(pos_));
        }
        ++pos_;
        v = top.object ? Value::MakeObject(std::move(top.members))
                       : Value::MakeArray(std::move(top.elements));
        stack_.pop_back();
      }
    }
  }

 private:
  struct Frame {
    bool object;
    Value::Array elements;
    Value::Object members;
    std::string key;  // name of the member whose value is being read
  };

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  Result<Value> End() {
    err_ = ErrUnexpectedEnd();
    return {Value(), err_};
  }
  Result<Value> Fail(std::string message) {
    err_ = Error::New(std::move(message));
    return {Value(), err_};
  }
  bool SetEnd() {
    err_ = ErrUnexpectedEnd();
    return false;
  }
  bool SetFail(std::string message) {
    err_ = Error::New(std::move(message));
    return false;
  }
  bool Unexpected(std::string_view context) {
    return SetFail("json: invalid character " + Describe(s_[pos_]) + " " + std::string(context) +
                   " at offset " + std::to_string(pos_));
  }

  // Reads `"name" :` into the top frame's key.
  bool ReadKey() {
    SkipSpace();
    if (AtEnd()) return SetEnd();
    if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
    if (!ReadString(stack_.back().key)) return false;
    SkipSpace();
    if (AtEnd()) return SetEnd();
    if (s_[pos_] != ':') return Unexpected("after object key");
    ++pos_;
    return true;
  }

  bool ReadScalar(Value& v) {
    char c = s_[pos_];
    if (c == '"') {
      std::string text;
      if (!ReadString(text)) return false;
      v = Value::MakeString(std::move(text));
      return true;
    }
    if (c == '-' || IsDigit(c)) return ReadNumber(v);
    if (c == 't') return ReadLiteral("true", Value::MakeBool(true), v);
    if (c == 'f') return ReadLiteral("false", Value::MakeBool(false), v);
    if (c == 'n') return ReadLiteral("null", Value(), v);
    return Unexpected("looking for beginning of value");
  }

  bool ReadLiteral(std::string_view word, Value literal, Value& v) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (AtEnd()) return SetEnd();
      if (s_[pos_] != word[i]) return Unexpected("in literal " + std::string(word));
      ++pos_;
    }
    v = std::move(literal);
    return true;
  }

  bool ReadDigits() {
    if (AtEnd()) return SetEnd();
    if (!IsDigit(s_[pos_])) return Unexpected("in numeric literal");
    while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    return true;
  }

  // A number ends at the first byte that cannot continue it; what follows is
  // judged by the surrounding value.
  bool ReadNumber(Value& v) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return SetEnd();
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!ReadDigits()) {
      return false;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!ReadDigits()) return false;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!ReadDigits()) return false;
    }
    v = Value::MakeNumber(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  // Reads four hex digits at pos_; -1 (with err_ set) when they are not there.
  int32_t ReadHex4() {
    int32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) {
        SetEnd();
        return -1;
      }
      int h = strutil::HexDigit(s_[pos_]);
      if (h < 0) {
        Unexpected("in \\u hexadecimal character escape");
        return -1;
      }
      r = r * 16 + h;
      ++pos_;
    }
    return r;
  }

  // Reads a string at pos_ (the opening quote). Bytes that are not valid
  // UTF-8 and unpaired surrogate escapes become U+FFFD.
  bool ReadString(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (AtEnd()) return SetEnd();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        size_t n;
        if (!utf8::Valid(s_, pos_, n)) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      if (!ReadEscape(out)) return false;
    }
  }

  bool ReadEscape(std::string& out) {
    ++pos_;  // the backslash
    if (AtEnd()) return SetEnd();
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return Unexpected("in string escape code");
    }
    int32_t r = ReadHex4();
    if (r < 0) return false;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate followed by an escaped low one is one character;
      // anything else is unpaired. The following escape is then read anew.
      if (r < 0xDC00 && s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        size_t save = pos_;
        pos_ += 2;
        int32_t low = ReadHex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          utf8::Append(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
          return true;
        }
        err_ = Error();
        pos_ = save;
      }
      out += kReplacement;
      return true;
    }
    utf8::Append(out, static_cast<uint32_t>(r));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  size_t values_ = 0;  // values started so far
  Error err_;
};

}  // namespace

Result<Value> Parse(std::string_view text, size_t* consumed) { return Parser(text).Run(consumed); }

Result<Value> ParseAll(std::string_view text) {
  size_t end = 0;
  auto res = Parse(text, &end);
  if (res.err) return res;
  while (end < text.size() && IsSpace(text[end])) ++end;
  if (end < text.size()) {
    return {Value(), Error::New("json: invalid character " + Describe(text[end]) +
                                " after top-level value at offset " + std::to_string(end))};
  }
  return res;
}

namespace {

template <typename T>
Result<T> NumberTo(const std::string& text, const char* type) {
  if (text.find_first_of(".eE") != std::string::npos) {
    return {0, Error::New("json: number " + text + " is not an integer")};
  }
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return {0, Error::New("json: number " + text + " is out of range for " + type)};
  }
  return {v, Error()};
}

}  // namespace

Result<int64_t> NumberToInt64(const std::string& text) { return NumberTo<int64_t>(text, "int64"); }

Result<uint64_t> NumberToUint64(const std::string& text) {
  // from_chars for unsigned types rejects a minus sign outright.
  if (!text.empty() && text[0] == '-' && text.find_first_of(".eE") == std::string::npos) {
    if (text.find_first_not_of("-0") == std::string::npos) return {0, Error()};  // -0
    return {0, Error::New("json: number " + text + " is out of range for uint64")};
  }
  return NumberTo<uint64_t>(text, "uint64");
}

}  // namespace opsagent::json
