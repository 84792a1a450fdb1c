// Double-quoted text for log lines and error messages.
#pragma once

#include <string>
#include <string_view>

namespace opsagent::rpc {

// Returns `s` in double quotes with backslash escapes: \" and \\; \a \b \f
// \n \r \t \v; other control characters below 0x80 as \xNN; the C1 control
// characters and U+2028, U+2029 as \u00NN, \u2028, \u2029; each byte that is
// not part of valid UTF-8 as \xNN. Every other character stands as it is.
std::string Quote(std::string_view s);

}  // namespace opsagent::rpc
