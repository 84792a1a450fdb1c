// Text rules of process selection and naming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace opsagent::handler::process {

// Each character replaced by its Unicode simple lower-case mapping (one
// character to one; characters without a lower-case form stay). Bytes that
// are not valid UTF-8 become U+FFFD, so texts compare by their characters.
std::string ToLower(std::string_view s);

// `s` made ToLower(s), in its own storage when every character keeps its
// width (almost every text), so that a long text is not held twice.
void LowerInPlace(std::string& s);

// The fields of `s` between runs of Unicode white space (tab, line feed,
// vertical tab, form feed, carriage return, blank, U+0085, U+00A0 and the
// other White_Space characters); white space at either end gives no empty
// field.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace opsagent::handler::process
