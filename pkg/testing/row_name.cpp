#include "pkg/testing/row_name.h"

namespace opsagent::testing {

// Maps byte for byte, so the name keeps the input's length; each byte of a non-ASCII UTF-8
// character becomes its own '_'.
std::string RowName(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += alnum ? c : '_';
  }
  return name;
}

}  // namespace opsagent::testing
