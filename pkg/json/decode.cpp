#include "pkg/json/decode.h"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <utility>

#include "pkg/strutil/strutil.h"

namespace opsagent::json {
namespace {

template <typename T>
Error DecodeInteger(RawValue v, const Path& at, T& out, const char* type) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != Value::Kind::kNumber) return TypeError(v, at, type);
  if constexpr (std::is_signed_v<T>) {
    auto [n, err] = NumberToInt64(v.NumberText());
    if (err || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return TypeError(v, at, type);
    }
    out = static_cast<T>(n);
  } else {
    auto [n, err] = NumberToUint64(v.NumberText());
    if (err || n > std::numeric_limits<T>::max()) return TypeError(v, at, type);
    out = static_cast<T>(n);
  }
  return Error();
}

}  // namespace

Error TypeError(RawValue v, const Path& at, std::string_view want_type) {
  std::string what = KindName(v.GetKind());
  if (v.GetKind() == Value::Kind::kNumber) what += " " + std::string(v.NumberText());
  std::string where = "value";
  if (!at.Key.empty()) {
    where = "field ";
    if (!at.Record.empty()) where.append(at.Record).append(".");
    where.append(at.Key);
  }
  return Error::New("json: cannot decode " + what + " into " + where + " of type " +
                    std::string(want_type));
}

Error DecodeValue(RawValue v, const Path& at, std::string& out) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != Value::Kind::kString) return TypeError(v, at, "string");
  out = v.StringValue();
  return Error();
}

Error DecodeValue(RawValue v, const Path& at, bool& out) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != Value::Kind::kBool) return TypeError(v, at, "bool");
  out = v.BoolValue();
  return Error();
}

Error DecodeValue(RawValue v, const Path& at, int64_t& out) {
  return DecodeInteger(v, at, out, "int64");
}
Error DecodeValue(RawValue v, const Path& at, int32_t& out) {
  return DecodeInteger(v, at, out, "int32");
}
Error DecodeValue(RawValue v, const Path& at, uint32_t& out) {
  return DecodeInteger(v, at, out, "uint32");
}
Error DecodeValue(RawValue v, const Path& at, uint64_t& out) {
  return DecodeInteger(v, at, out, "uint64");
}

Error DecodeObject(RawValue v, const Path& at, std::string_view record,
                   std::initializer_list<Field> fields) {
  if (v.IsNull()) return Error();
  if (v.GetKind() != Value::Kind::kObject) return TypeError(v, at, record);
  // A name that folds to a key is at most three bytes per letter of the key
  // (the Kelvin sign); longer names are not decoded at all.
  size_t longest = 0;
  for (const Field& f : fields) longest = std::max(longest, f.Key.size());
  // The members that match a field, by name: the last of a repeated name.
  // Records have a handful of fields, so the matches are kept in a short
  // list in an arena on the stack (with their names, where longer than a
  // string's inline room) and searched and sorted in place.
  struct Match {
    std::pmr::string Name;
    const Field* Target;
    RawValue Value;
  };
  std::byte room[2048];
  std::pmr::monotonic_buffer_resource arena(room, sizeof room);
  std::pmr::vector<Match> matched(&arena);
  matched.reserve(fields.size());
  RawItems members(v);
  std::string_view written;
  RawValue member;
  std::string name;
  while (members.Next(written, member)) {
    if (!DecodeName(written, 3 * longest, name)) continue;
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.Key == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (strutil::EqualFold(name, f.Key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    auto same = std::find_if(matched.begin(), matched.end(),
                             [&name](const Match& m) { return std::string_view(m.Name) == name; });
    if (same != matched.end()) {
      same->Value = member;
    } else {
      matched.push_back(Match{std::pmr::string(std::string_view(name), &arena), match, member});
    }
  }
  std::sort(matched.begin(), matched.end(),
            [](const Match& a, const Match& b) { return a.Name < b.Name; });
  for (const Match& m : matched) {
    if (Error err = m.Target->Decode(m.Value, Path{record, m.Target->Key})) return err;
  }
  return Error();
}

}  // namespace opsagent::json
