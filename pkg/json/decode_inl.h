// Template parts of decode.h.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

namespace opsagent::json {

template <typename T>
std::string TypeName() {
  if constexpr (requires { T::kJsonTypeName; }) {
    return T::kJsonTypeName;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (requires { typename T::value_type; }) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    static_assert(sizeof(T) == 0, "no type name for this type");
  }
}

template <typename T>
Error DecodeValue(RawValue v, const Path& at, std::vector<T>& out) {
  if (v.IsNull()) {
    out.clear();
    return Error();
  }
  if (v.GetKind() != Value::Kind::kArray) return TypeError(v, at, TypeName<std::vector<T>>());
  // Grown as the elements come: counting them first would walk the whole
  // array once more, and each element's own elements with it.
  std::vector<T> items;
  RawItems elements(v);
  for (RawValue e; elements.Next(e);) {
    T item{};
    if (Error err = DecodeValue(e, at, item)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Error();
}

}  // namespace opsagent::json
