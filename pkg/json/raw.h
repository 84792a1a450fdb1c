// JSON read without building it: a checked text is kept as it was written,
// and its parts are found and decoded only when asked for. A large value
// that nobody asks for costs nothing beyond its text.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/value.h"

namespace opsagent::json {

class RawValue;

// Checks one value at the start of `text`, as Parse reads it (the same
// errors, limits included), without building it. `consumed`, when given,
// receives the offset just past the value.
Result<RawValue> ParseRaw(std::string_view text, size_t* consumed = nullptr);
// The same for a whole text that must hold exactly one value, with white
// space allowed around it.
Result<RawValue> ParseRawAll(std::string_view text);

// A view of the text of one well-formed JSON value, without white space
// around it, as the raw reader found it. Its parts are read from the text on
// each call; it holds nothing of its own and is valid as long as the text.
// The readings mean what Value's do: strings decode to valid UTF-8, a
// repeated member name means its last value.
class RawValue {
 public:
  // The literal null.
  RawValue() : text("null") {}

  Value::Kind GetKind() const;
  bool IsNull() const { return GetKind() == Value::Kind::kNull; }
  // The text as written.
  std::string_view Text() const { return text; }

  // Accessors; each requires the matching kind.
  bool BoolValue() const { return text[0] == 't'; }
  std::string_view NumberText() const { return text; }
  std::string StringValue() const;

  // The number of elements of an array.
  size_t size() const;

  // The member with exactly this name (its last occurrence); nothing when
  // there is none, also for values that are not objects.
  std::optional<RawValue> Find(std::string_view name) const;
  // The member with exactly this name or, when there is none, the first in
  // byte order of the names that strutil::EqualFold matches to `name`; a
  // repeated name counts by its last occurrence. Nothing when neither exists.
  std::optional<RawValue> FindFold(std::string_view name) const;
  // Several names looked up in one walk over the members: element i is what
  // FindFold(names[i]) returns.
  //   auto [method, result] = v.FindFoldEach({"method", "result"});
  template <size_t N>
  std::array<std::optional<RawValue>, N> FindFoldEach(const std::string_view (&names)[N]) const {
    std::array<std::optional<RawValue>, N> exact, folded;
    std::array<std::string, N> foldedNames;
    findFold(names, N, exact.data(), folded.data(), foldedNames.data());
    for (size_t i = 0; i < N; ++i) {
      if (!exact[i]) exact[i] = folded[i];
    }
    return exact;
  }

 private:
  friend class RawItems;
  friend Result<RawValue> ParseRaw(std::string_view, size_t*);
  friend Result<RawValue> ParseRawAll(std::string_view);
  explicit RawValue(std::string_view json) : text(json) {}
  // For each of the `n` names, the member with exactly that name (its last
  // occurrence) in exact[i], and the first in byte order of those that
  // only fold to it in folded[i], its name in foldedNames[i].
  void findFold(const std::string_view* names, size_t n, std::optional<RawValue>* exact,
                std::optional<RawValue>* folded, std::string* foldedNames) const;

  std::string_view text;
};

// Walks the elements of an array or the members of an object, in text order.
class RawItems {
 public:
  explicit RawItems(RawValue container);
  // The next element; false after the last.
  bool Next(RawValue& value);
  // The next member: its name as written between the quotes (escapes not
  // decoded; see DecodeName) and its value; false after the last.
  bool Next(std::string_view& name, RawValue& value);

 private:
  std::string_view s;
  size_t pos;
};

// Decodes a string's text as written between its quotes (well-formed): the
// escapes resolved, bytes that are not valid UTF-8 and unpaired surrogate
// escapes replaced by U+FFFD. The result is allocated once, at its size.
std::string DecodeString(std::string_view written);
// The same for a member name, when its decoded length is at most `max`
// bytes; false, leaving `out` alone, for a longer one. Costs no memory for a
// name that is too long.
bool DecodeName(std::string_view written, size_t max, std::string& out);

// `text`, one or more well-formed JSON values, without the white space
// between tokens; strings and members stay as written, in their order.
std::string StripSpace(std::string_view text);

// One JSON text kept as it arrived, for a reader that wants it later: a span
// of a shared buffer (such as the body of a message), or a text of its own.
// Not checked when made: whoever reads it checks it. Immutable; copies share
// the text, so it may be handed between threads.
class RawMessage {
 public:
  // A text of its own. Implicit, so that a literal or a string can stand
  // wherever a RawMessage is due.
  RawMessage(std::string text);  // NOLINT(google-explicit-constructor)
  RawMessage(const char* text);  // NOLINT(google-explicit-constructor)
  // The bytes [pos, pos + len) of `whole`, which the message keeps alive.
  RawMessage(std::shared_ptr<const std::string> whole, size_t pos, size_t len);

  std::string_view Text() const { return text; }

  // The text written anew, compact: members in byte order of their names, a
  // repeated name reduced to its last value, numbers with their digits,
  // strings by the writer's escaping rules. The text itself when it is not
  // one well-formed value.
  std::string Compact() const;

  // Equal when their compact texts are: equal in JSON meaning.
  friend bool operator==(const RawMessage& a, const RawMessage& b) {
    return a.Compact() == b.Compact();
  }

 private:
  std::shared_ptr<const std::string> buffer;
  std::string_view text;
};

// Shows a message as its compact text in test failure messages.
void PrintTo(const RawMessage& m, std::ostream* os);

}  // namespace opsagent::json
