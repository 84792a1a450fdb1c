// Agent-supplied text made safe and measured for the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace opsagent::console {

// `s` with every character that a terminal would act on written as an
// escape: control characters and DEL as \xNN, the C1 controls as \u00NN, and
// bytes that are not valid UTF-8 as \xNN. Other characters stand as they are.
std::string Printable(std::string_view s);

// Columns that printable text takes: one per character.
size_t DisplayWidth(std::string_view s);

// Printable text cut to at most `width` columns, ending in "…" when cut.
std::string Truncate(std::string_view s, size_t width);

// Printable text padded with blanks to `width` columns, on the right
// (`left` aligned) or on the left.
std::string Pad(std::string_view s, size_t width, bool left = true);

}  // namespace opsagent::console
