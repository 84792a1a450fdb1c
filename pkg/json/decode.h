// Decoding JSON values into records, straight from their text (raw.h): no
// tree is built, and members that match no field are never decoded.
//
//   Error DecodeValue(json::RawValue v, const json::Path& at, ProcessRule& out) {
//     return json::DecodeObject(v, at, "ProcessRule", {
//         json::Field("process_name", out.ProcessName),
//         json::Field("arg_keyword", out.ArgKeyword)});
//   }
//
// A member's name matches a field's key exactly or, failing that, without
// regard to letter case. Members that match no field are ignored. Matching
// members are decoded in byte order of their names, a repeated name by its
// last value. A missing member leaves the field as it is; so does a null,
// except that a null empties a list. A value of the wrong kind, or an integer
// out of the field's range, fails the decoding with an error naming the
// record, the key and the expected type, e.g.
//   json: cannot decode string into field ScanRule.pids of type []int32
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/raw.h"
#include "pkg/json/value.h"

namespace opsagent::json {

// Where a value is being decoded, for error texts: "ScanRule.pids", or
// "method" for a member of no named record. Views of names that outlive the
// decoding (the records' and fields' names), so that a path costs nothing
// unless an error is written.
struct Path {
  std::string_view Record;  // empty at the top level, or for a plain member
  std::string_view Key;     // empty at the top level
};

Error DecodeValue(RawValue v, const Path& at, std::string& out);
Error DecodeValue(RawValue v, const Path& at, bool& out);
Error DecodeValue(RawValue v, const Path& at, int64_t& out);
Error DecodeValue(RawValue v, const Path& at, int32_t& out);
Error DecodeValue(RawValue v, const Path& at, uint32_t& out);
Error DecodeValue(RawValue v, const Path& at, uint64_t& out);

// The error for a value of the wrong kind or range.
Error TypeError(RawValue v, const Path& at, std::string_view want_type);

// A record's field: its JSON key and how to decode a value into it.
struct Field {
  template <typename T>
  Field(std::string_view name, T& target)
      : Key(name),
        Decode([&target](RawValue v, const Path& at) { return DecodeValue(v, at, target); }) {}

  std::string_view Key;
  std::function<Error(RawValue, const Path&)> Decode;
};

// Decodes an object into the fields of the record named `record`. A null
// leaves every field as it is; any other kind but an object fails.
Error DecodeObject(RawValue v, const Path& at, std::string_view record,
                   std::initializer_list<Field> fields);

// Lists: null empties the list; an array replaces its content.
template <typename T>
Error DecodeValue(RawValue v, const Path& at, std::vector<T>& out);

// Type names used in error texts.
template <typename T>
std::string TypeName();

}  // namespace opsagent::json

#include "pkg/json/decode_inl.h"
