// JSON values as read from the wire.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"

namespace opsagent::json {

// One decoded JSON value. Numbers keep the exact text they were written with;
// object members are kept in ascending byte order of their names, a repeated
// name holding its last value. Strings hold valid UTF-8: bytes that were not
// valid UTF-8, and unpaired surrogate escapes, are replaced by U+FFFD.
// Immutable once built; safe to read from several threads.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  struct Number {
    std::string Text;
  };

  Value() = default;  // null
  // Destroys nested values without recursion, so that deep input cannot
  // exhaust the stack.
  ~Value();
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  static Value MakeBool(bool v) { return Value(v); }
  static Value MakeNumber(std::string text) { return Value(Number{std::move(text)}); }
  static Value MakeString(std::string s) { return Value(std::move(s)); }
  static Value MakeArray(Array a) { return Value(std::move(a)); }
  static Value MakeObject(Object o) { return Value(std::move(o)); }

  Kind GetKind() const { return static_cast<Kind>(v.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }

  // Accessors; each requires the matching kind.
  bool BoolValue() const { return std::get<bool>(v); }
  const std::string& NumberText() const { return std::get<Number>(v).Text; }
  const std::string& StringValue() const { return std::get<std::string>(v); }
  const Array& AsArray() const { return std::get<Array>(v); }
  const Object& AsObject() const { return std::get<Object>(v); }

  // The member with exactly this name, or nullptr (also for non-objects).
  const Value* Find(std::string_view name) const;

 private:
  template <typename T>
  explicit Value(T x) : v(std::move(x)) {}
  // Moves nested arrays and objects out into `pending`.
  void takeChildren(std::vector<Value>& pending);

  std::variant<std::monostate, bool, Number, std::string, Array, Object> v;
};

// "null", "bool", "number", "string", "array" or "object".
const char* KindName(Value::Kind kind);

// Writes the value compactly: members in ascending byte order, numbers with
// their received digits, strings by the writer's escaping rules.
void Encode(Writer& w, const Value& v);

// The error for input that ended before the value was complete.
const Error& ErrUnexpectedEnd();

// Nesting deeper than this is rejected as malformed.
inline constexpr int kMaxDepth = 10000;
// A text of more values than this is rejected as malformed: each value costs
// far more memory than its text, and a peer must not be able to make the
// reader allocate gigabytes.
inline constexpr size_t kMaxValues = size_t{1} << 20;

// Reads one value from the start of `text`, skipping white space before it.
// Bytes after the value are not examined; `consumed`, when given, receives the
// offset just past the value. Input that ends before the value is complete
// fails with an error that Is(ErrUnexpectedEnd()); any other malformed input
// fails with a syntax error naming the offending character and its offset.
Result<Value> Parse(std::string_view text, size_t* consumed = nullptr);

// Reads a whole text that must hold exactly one value, with white space
// allowed around it.
Result<Value> ParseAll(std::string_view text);

// Reads a number's text as a signed 64-bit integer. Fails for a fraction, an
// exponent, or a value out of range, with an error naming the number.
Result<int64_t> NumberToInt64(std::string_view text);
// The same for an unsigned 64-bit integer.
Result<uint64_t> NumberToUint64(std::string_view text);

}  // namespace opsagent::json
