// Readers of os-release texts (os-release(5)): lines of KEY=value
// assignments in shell style, '#' comment lines and blank lines. One line
// splitter serves both the container verdict's ID reader and the reading of
// the host's facts, which differ only in how they take a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace opsagent::procfs {

// One assignment line: the key and the value as written, each without the
// white space around it (quotes and backslashes still in place).
struct OSReleaseAssignment {
  std::string_view Key;
  std::string_view Value;
};

// The next assignment of `text`, which is advanced past its line; nullopt
// when no line is left. Lines are split at line feeds; blank lines, lines
// whose first non-blank character is '#' and lines without '=' are passed
// over. The key is what precedes the first '='.
std::optional<OSReleaseAssignment> NextOSReleaseAssignment(std::string_view& text);

// A value as the shell reads it, on one line: text in single quotes taken
// literally; in double quotes, a backslash before '"', '\\', '$' or '`'
// stands for that character and any other backslash for itself; outside
// quotes, a backslash stands for the character after it. Pieces written side
// by side are joined; a quote left open runs to the end of the value, and
// blanks outside quotes are kept as written.
std::string UnquoteOSReleaseValue(std::string_view value);

// What the agent reports of an os-release text: the values of ID,
// VERSION_ID and PRETTY_NAME, "" for a key that is absent.
struct OSRelease {
  std::string ID;
  std::string VersionID;
  std::string PrettyName;
  friend bool operator==(const OSRelease&, const OSRelease&) = default;
};

// Reads the three keys of OSRelease from `text`, each value unquoted by
// UnquoteOSReleaseValue; of a key given on several lines the last one counts.
// Keys are compared byte for byte.
OSRelease ParseOSRelease(std::string_view text);

// The value of the first ID line, with one pair of surrounding double quotes
// removed and nothing else unquoted; nullopt when there is no ID line. What
// the container verdict compares with "coreos".
std::optional<std::string_view> OsReleaseID(std::string_view text);

}  // namespace opsagent::procfs
