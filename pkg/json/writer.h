// Compact JSON writing.
//
// Records are written by an overload `void Encode(json::Writer&, const T&)`
// found by argument-dependent lookup; the overloads here cover texts,
// integers, floating point, booleans, lists and absent lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::json {

// Builds one JSON text in memory. Member order is the caller's: records write
// their fields in declared order. The first floating-point value that is not
// finite puts the writer in error; the text is then unusable.
// Not thread-safe; one writer per encoding.
class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same double.
  void Double(double v);
  // Shortest text that reads back to the same float (0.1f is written 0.1).
  void Float(float v);
  void String(std::string_view v);
  // Already-encoded compact JSON, copied as it is.
  void Raw(std::string_view json);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Makes room for `more` bytes of text, so that a writer about to receive a
  // large value grows once instead of by doublings.
  void Reserve(size_t more) { out.reserve(out.size() + more); }

  const Error& Err() const { return err; }
  const std::string& Text() const { return out; }
  std::string Take() { return std::move(out); }

 private:
  void beforeValue();

  // Room left after a raw value that the writer grows for.
  static constexpr size_t kRawSlack = 256;

  std::string out;
  // One entry per open object or array: true until its first element.
  std::vector<bool> first;
  bool afterKey = false;
  Error err;
};

// Appends `s` as a JSON string (with quotes): ", \ and control characters
// escaped, < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Writes a float or double by the number rules: shortest digits at the
// value's own precision, plain notation for 0 and magnitudes in [1e-6, 1e21),
// exponent notation otherwise (1e+21, 1.5e-7), -0 for negative zero. Returns
// false, writing nothing, for NaN and infinities.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);

// The error of encoding a value that is not finite.
Error UnsupportedValueError(std::string_view text);

inline void Encode(Writer& w, std::string_view v) { w.String(v); }
inline void Encode(Writer& w, const std::string& v) { w.String(v); }
inline void Encode(Writer& w, const char* v) { w.String(v); }
inline void Encode(Writer& w, bool v) { w.Bool(v); }
inline void Encode(Writer& w, double v) { w.Double(v); }
inline void Encode(Writer& w, float v) { w.Float(v); }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void Encode(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
}
// A present list: [] when empty.
template <typename T>
void Encode(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) Encode(w, item);
  w.EndArray();
}
// A list that may be absent: null when absent, [] when present and empty.
template <typename T>
void Encode(Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
  } else {
    Encode(w, *list);
  }
}

// A value that the writer can encode, or nothing. Holds the value unencoded:
// it is encoded each time EncodeTo runs. Immutable; copies share the value,
// so it may be handed between threads.
class Any {
 public:
  // Nothing: encoded as null.
  Any() = default;
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Any>)
      Any(T&& value)  // NOLINT: implicit, so that handlers can `return {"pong", {}}`.
      : holder(std::make_shared<Holder<Stored<T>>>(std::forward<T>(value))) {}

  bool has_value() const { return holder != nullptr; }
  void EncodeTo(Writer& w) const {
    if (holder) {
      holder->EncodeTo(w);
    } else {
      w.Null();
    }
  }

 private:
  // String literals are kept as std::string.
  template <typename T>
  using Stored = std::conditional_t<std::is_convertible_v<T, std::string_view> &&
                                        !std::is_same_v<std::decay_t<T>, std::string>,
                                    std::string, std::decay_t<T>>;
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual void EncodeTo(Writer& w) const = 0;
  };
  template <typename T>
  struct Holder final : HolderBase {
    template <typename U>
    explicit Holder(U&& v) : Value(std::forward<U>(v)) {}
    void EncodeTo(Writer& w) const override { Encode(w, Value); }
    T Value;
  };
  std::shared_ptr<const HolderBase> holder;
};

inline void Encode(Writer& w, const Any& v) { v.EncodeTo(w); }

// JSON text that is already encoded, compact, written as it stands (params
// or a result handed on as text).
struct RawText {
  std::string Text;
};
inline void Encode(Writer& w, const RawText& r) { w.Raw(r.Text); }

// Encodes one value to compact JSON text; on failure the text is empty and
// the error says why (a value that is not finite).
template <typename T>
Result<std::string> Marshal(const T& value) {
  Writer w;
  Encode(w, value);
  if (w.Err()) return {std::string(), w.Err()};
  return {w.Take(), Error()};
}

}  // namespace opsagent::json
