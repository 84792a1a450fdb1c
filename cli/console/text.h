// Agent-supplied text made safe and measured for the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace opsagent::console {

// `s` with every character that would act on the terminal, or hide itself,
// written as an escape, so that what is shown is what was sent:
//   - C0 controls and DEL, and bytes that are not valid UTF-8: \xNN;
//   - C1 controls: \u00NN;
//   - format characters (bidirectional controls U+202A-U+202E and
//     U+2066-U+2069, zero-width U+200B-U+200F, U+2060, U+FEFF and the other
//     Cf characters) and the line and paragraph separators: \uNNNN, or
//     \UNNNNNNNN above U+FFFF;
//   - blanks (space and the other space separators) at the end: \x20 or
//     \uNNNN, so that "web1 " does not look like "web1".
// Other characters stand as they are.
std::string Printable(std::string_view s);

// Cells that one character takes on a terminal: 2 for East Asian wide and
// fullwidth characters, 0 for combining marks, 1 for the others (East Asian
// ambiguous ones included, as terminals outside East Asian locales show them).
size_t CharWidth(uint32_t r);

// Cells that printable text takes.
size_t DisplayWidth(std::string_view s);

// Printable text cut to at most `width` cells, ending in "…" when cut.
std::string Truncate(std::string_view s, size_t width);

// Printable text padded with blanks to `width` cells, on the right (`left`
// aligned) or on the left.
std::string Pad(std::string_view s, size_t width, bool left = true);

}  // namespace opsagent::console
