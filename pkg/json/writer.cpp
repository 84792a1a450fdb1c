#include "pkg/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/utf8/utf8.h"

namespace opsagent::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest digits in plain or exponent notation by the magnitude rule. The
// digits always come from the shortest scientific form: the fixed form of
// to_chars would print every digit of a large whole number (1e20f would
// become 100000002004087734272).
template <typename T>
bool AppendNumber(std::string& out, T v, bool exponent) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);  // "-1.5"
  // The exponent: a sign, then at least two digits.
  int exp = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  if (text[e + 1] == '-') exp = -exp;
  if (exponent) {
    // to_chars writes at least two exponent digits (1.5e-07); drop the padding.
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa.front());  // the significant digits, point removed
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  if (digits == "0") {
    out += '0';
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // A long string makes room for itself and for the short pieces that
  // usually follow it at once: growing by doublings would copy what is
  // already written and hold both copies for a moment.
  constexpr size_t kLong = 64 * 1024;
  if (s.size() >= kLong) out.reserve(out.size() + s.size() + 2 + kLong);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n;
    if (!utf8::Valid(s, i, n)) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

bool AppendDouble(std::string& out, double v) {
  double abs = std::fabs(v);
  return AppendNumber(out, v, abs != 0 && (abs < 1e-6 || abs >= 1e21));
}

bool AppendFloat(std::string& out, float v) {
  // The thresholds are compared at single precision, like the value itself.
  float abs = std::fabs(v);
  return AppendNumber(out, v, abs != 0 && (abs < 1e-6f || abs >= 1e21f));
}

Error UnsupportedValueError(std::string_view text) {
  return Error::New("json: unsupported value: " + std::string(text));
}

void Writer::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (!first.empty()) {
    if (!first.back()) out += ',';
    first.back() = false;
  }
}

void Writer::Null() {
  beforeValue();
  out += "null";
}

void Writer::Bool(bool v) {
  beforeValue();
  out += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

namespace {

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void Writer::Double(double v) {
  beforeValue();
  if (!AppendDouble(out, v) && !err) err = UnsupportedValueError(NonFiniteText(v));
}

void Writer::Float(float v) {
  beforeValue();
  if (!AppendFloat(out, v) && !err) err = UnsupportedValueError(NonFiniteText(v));
}

void Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(out, v);
}

void Writer::Raw(std::string_view json) {
  beforeValue();
  // A large value usually comes last but for a few closing bytes: leave
  // room for them, or the first of them copies the whole text to a buffer
  // twice its size.
  if (json.size() > out.capacity() - out.size()) {
    out.reserve(std::max(2 * out.capacity(), out.size() + json.size() + kRawSlack));
  }
  out += json;
}

void Writer::BeginObject() {
  beforeValue();
  out += '{';
  first.push_back(true);
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out, key);
  out += ':';
  afterKey = true;
}

void Writer::EndObject() {
  out += '}';
  first.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out += '[';
  first.push_back(true);
}

void Writer::EndArray() {
  out += ']';
  first.pop_back();
}

}  // namespace opsagent::json
