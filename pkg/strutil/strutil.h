// Small text helpers shared by the parsers, the wire code and the entry:
// ASCII white space, line splitting, hexadecimal digits, ASCII letter case,
// quoting for log lines, and the last element of a path. All are pure
// functions of their arguments; views they return point into their input.
#pragma once

#include <string>
#include <string_view>

namespace opsagent::strutil {

// True for the ASCII white-space characters: blank, \t, \n, \v, \f, \r.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// Returns the text before the first `sep` and advances `text` past that
// `sep`; without one, returns all of `text` and leaves it empty.
std::string_view NextPiece(std::string_view& text, char sep);

// NextPiece at a line feed: the next line, without its line feed.
inline std::string_view NextLine(std::string_view& text) { return NextPiece(text, '\n'); }

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int HexDigit(char c);

// An ASCII capital letter as its small letter; every other byte unchanged.
inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// True when `a` equals `b` without regard to the case of ASCII letters. The
// two characters outside ASCII whose case folds to an ASCII letter fold too:
// the Kelvin sign (U+212A) to k and the long s (U+017F) to s. Every other
// byte must be the same in both. JSON member names are matched to record
// keys by it, and host names to what an operator typed.
bool EqualFold(std::string_view a, std::string_view b);

// Returns `s` in double quotes with backslash escapes: \" and \\; \a \b \f
// \n \r \t \v; other control characters below 0x80 as \xNN; the C1 control
// characters and U+2028, U+2029 as \u00NN, \u2028, \u2029; each byte that is
// not part of valid UTF-8 as \xNN. Every other character stands as it is.
std::string Quote(std::string_view s);

// The last element of a path: trailing '/' ignored, then what follows the
// last '/'; "/" for a path of slashes only, "" for "".
std::string_view PathBase(std::string_view path);

}  // namespace opsagent::strutil
