/*
 * Reads JSON text that syntax::Read has already checked, so the scanners here trust its shape and
 * report no errors. A RawValue is a view whose kind comes from its first byte. RawItems walks a
 * container by skipping each value whole with SkipValue and SkipString. Names and strings are
 * decoded only on request, by one Decode routine run first into a Counter to size the result, then
 * into an Appender to fill it. RawMessage keeps a shared buffer alive beneath its view and
 * compacts through the tree reader and writer.
 */
#include "pkg/json/raw.h"

#include <algorithm>
#include <ostream>

#include "pkg/json/syntax.h"
#include "pkg/json/writer.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace opsagent::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The end of the well-formed string whose opening quote is at s[pos], just
// past its closing quote.
size_t SkipString(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  for (;;) {
    i = syntax::StringStop(s, i);
    if (i >= s.size()) return s.size();
    if (s[i] == '"') return i + 1;
    i += 2;  // a backslash and the byte it escapes
  }
}

// The end of the well-formed value that starts at s[pos].
size_t SkipValue(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  // Numbers and the literals end at white space, a comma, a closing bracket or the end of the
  // text, none of which can occur inside them.
  if (c != '{' && c != '[') {
    while (pos < s.size() && !syntax::IsSpace(s[pos]) && s[pos] != ',' && s[pos] != ']' &&
           s[pos] != '}') {
      ++pos;
    }
    return pos;
  }
  // Strings are skipped whole, so brackets inside them are not counted. For example, [1,"]",[2]]
  // reaches depth 2 at the inner [ and stops just past the last ], at depth 0.
  size_t depth = 0;
  while (pos < s.size()) {
    c = s[pos];
    if (c == '"') {
      pos = SkipString(s, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return pos;
}

// Decodes a well-formed string body into `out`, which offers Put(view).
template <typename Out>
void Decode(std::string_view s, Out& out) {
  auto hex4 = [&s](size_t at) {
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<uint32_t>(strutil::HexDigit(s[at + k]));
    return r;
  };
  auto putRune = [&out](uint32_t r) {
    char buf[4];
    out.Put(std::string_view(buf, utf8::Encode(r, buf)));
  };
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII bytes without escapes is put in one piece.
    size_t run = i;
    while (i < s.size() && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.Put(s.substr(run, i - run));
    if (i == s.size()) break;
    if (s[i] != '\\') {
      size_t n;
      // A valid multibyte sequence is copied whole. A byte that starts none is replaced and
      // skipped alone, so the next byte is judged on its own.
      if (utf8::Valid(s, i, n)) {
        out.Put(s.substr(i, n));
        i += n;
      } else {
        out.Put(kReplacement);
        ++i;
      }
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.Put("\b");
        continue;
      case 'f':
        out.Put("\f");
        continue;
      case 'n':
        out.Put("\n");
        continue;
      case 'r':
        out.Put("\r");
        continue;
      case 't':
        out.Put("\t");
        continue;
      case 'u':
        break;
      default:  // " \ /
        out.Put(std::string_view(&s[i - 1], 1));
        continue;
    }
    uint32_t r = hex4(i);
    i += 4;
    if (r < 0xD800 || r > 0xDFFF) {
      putRune(r);
      continue;
    }
    // A high surrogate followed by an escaped low one is one character;
    // anything else is unpaired, and a following escape is read on its own.
    if (r < 0xDC00 && s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
      uint32_t low = hex4(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        putRune(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
        continue;
      }
    }
    out.Put(kReplacement);
  }
}

struct Counter {
  void Put(std::string_view v) { N += v.size(); }
  size_t N = 0;
};

struct Appender {
  void Put(std::string_view v) { Out.append(v); }
  std::string& Out;
};

}  // namespace

Value::Kind RawValue::GetKind() const {
  // Relies on the view starting at the value's first byte, with no white space before it. Numbers
  // start with - or a digit and fall to the default.
  switch (text[0]) {
    case 'n':
      return Value::Kind::kNull;
    case 't':
    case 'f':
      return Value::Kind::kBool;
    case '"':
      return Value::Kind::kString;
    case '[':
      return Value::Kind::kArray;
    case '{':
      return Value::Kind::kObject;
    default:
      return Value::Kind::kNumber;
  }
}

std::string RawValue::StringValue() const { return DecodeString(text.substr(1, text.size() - 2)); }

size_t RawValue::size() const {
  size_t n = 0;
  RawItems items(*this);
  for (RawValue e; items.Next(e);) ++n;
  return n;
}

std::optional<RawValue> RawValue::Find(std::string_view name) const {
  if (GetKind() != Value::Kind::kObject) return std::nullopt;
  std::optional<RawValue> found;
  RawItems members(*this);
  std::string_view written;
  RawValue v;
  std::string decoded;
  while (members.Next(written, v)) {
    // A name decoding to more than name.size() bytes is refused before it is decoded, since it
    // cannot be equal, and decoded is reused across members. Each later match overwrites found,
    // leaving the last occurrence.
    if (DecodeName(written, name.size(), decoded) && decoded == name) found = v;
  }
  return found;
}

std::optional<RawValue> RawValue::FindFold(std::string_view name) const {
  return FindFoldEach({name})[0];
}

void RawValue::findFold(const std::string_view* names, size_t n, std::optional<RawValue>* exact,
                        std::optional<RawValue>* folded, std::string* foldedNames) const {
  if (GetKind() != Value::Kind::kObject) return;
  // A name that folds to one of `names` is at most three bytes per letter
  // (the Kelvin sign); longer names are not decoded at all.
  size_t longest = 0;
  for (size_t i = 0; i < n; ++i) longest = std::max(longest, names[i].size());
  RawItems members(*this);
  std::string_view written;
  RawValue v;
  std::string decoded;
  while (members.Next(written, v)) {
    if (!DecodeName(written, 3 * longest, decoded)) continue;
    for (size_t i = 0; i < n; ++i) {
      // An exact match overwrites, so its last occurrence wins. A folded one replaces the kept one
      // only when its name is smaller or equal in byte order. So
      // {"Method":1,"METHOD":2,"METHOD":4} keeps METHOD and ends at 4.
      if (decoded == names[i]) {
        exact[i] = v;
      } else if (decoded.size() <= 3 * names[i].size() && strutil::EqualFold(decoded, names[i]) &&
                 (!folded[i] || decoded <= foldedNames[i])) {
        foldedNames[i] = decoded;
        folded[i] = v;
      }
    }
  }
}

RawItems::RawItems(RawValue container) : s(container.Text()), pos(1) {}

// Commas and white space are skipped alike, trusting the checked syntax.
bool RawItems::Next(RawValue& value) {
  while (pos < s.size() && (syntax::IsSpace(s[pos]) || s[pos] == ',')) ++pos;
  if (pos >= s.size() || s[pos] == ']' || s[pos] == '}') return false;
  size_t end = SkipValue(s, pos);
  value = RawValue(s.substr(pos, end - pos));
  pos = end;
  return true;
}

bool RawItems::Next(std::string_view& name, RawValue& value) {
  while (pos < s.size() && (syntax::IsSpace(s[pos]) || s[pos] == ',')) ++pos;
  if (pos >= s.size() || s[pos] != '"') return false;
  size_t end = SkipString(s, pos);
  name = s.substr(pos + 1, end - pos - 2);
  pos = end;
  while (pos < s.size() && (syntax::IsSpace(s[pos]) || s[pos] == ':')) ++pos;
  return Next(value);
}

Result<RawValue> ParseRaw(std::string_view text, size_t* consumed) {
  size_t begin = 0, end = 0;
  if (Error err = syntax::Read(text, false, nullptr, &begin, &end)) return {RawValue(), err};
  if (consumed != nullptr) *consumed = end;
  return {RawValue(text.substr(begin, end - begin)), Error()};
}

Result<RawValue> ParseRawAll(std::string_view text) {
  size_t begin = 0, end = 0;
  if (Error err = syntax::Read(text, true, nullptr, &begin, &end)) return {RawValue(), err};
  return {RawValue(text.substr(begin, end - begin)), Error()};
}

// The first pass only counts bytes, so the reserve is exact and the second pass never reallocates.
std::string DecodeString(std::string_view written) {
  Counter size;
  Decode(written, size);
  std::string out;
  out.reserve(size.N);
  Appender append{out};
  Decode(written, append);
  return out;
}

bool DecodeName(std::string_view written, size_t max, std::string& out) {
  // Most names are plain ASCII without escapes, written as they read.
  if (std::all_of(written.begin(), written.end(),
                  [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    if (written.size() > max) return false;
    out.assign(written);
    return true;
  }
  Counter size;
  Decode(written, size);
  if (size.N > max) return false;
  out.clear();
  Appender append{out};
  Decode(written, append);
  return true;
}

RawMessage::RawMessage(std::string json)
    : RawMessage(std::make_shared<const std::string>(std::move(json)), 0, std::string::npos) {}

RawMessage::RawMessage(const char* json) : RawMessage(std::string(json)) {}

// buffer is declared, and so initialised, before text, so the view points into the string it keeps
// alive.
RawMessage::RawMessage(std::shared_ptr<const std::string> whole, size_t pos, size_t len)
    : buffer(std::move(whole)), text(std::string_view(*buffer).substr(pos, len)) {}

std::string RawMessage::Compact() const {
  // A tree is built only here. A text that does not parse as one value is returned unchanged.
  auto [value, err] = ParseAll(text);
  if (err) return std::string(text);
  Writer w;
  Encode(w, value);
  return w.Take();
}

void PrintTo(const RawMessage& m, std::ostream* os) { *os << m.Compact(); }

std::string StripSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Copied in runs: up to the next space outside a string, strings whole.
  size_t i = 0, run = 0;
  // run marks the start of the stretch not yet copied, and a space outside a string ends it. For
  // example, [ 1 ] copies [, then 1, then ].
  while (i < text.size()) {
    if (text[i] == '"') {
      i = SkipString(text, i);
    } else if (syntax::IsSpace(text[i])) {
      out.append(text.substr(run, i - run));
      run = ++i;
    } else {
      ++i;
    }
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace opsagent::json
