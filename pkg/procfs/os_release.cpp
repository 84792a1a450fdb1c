/*
 * Splits os-release texts into assignments and turns them into values. NextOSReleaseAssignment
 * advances the caller's view line by line; ParseOSRelease keeps the raw values of three keys and
 * unquotes them with UnquoteOSReleaseValue; OsReleaseID takes only the first ID line, with a
 * lighter quote rule. Returned views point into the caller's text.
 */
#include "pkg/procfs/os_release.h"

#include "pkg/strutil/strutil.h"

namespace opsagent::procfs {

std::optional<OSReleaseAssignment> NextOSReleaseAssignment(std::string_view& text) {
  while (!text.empty()) {
    std::string_view line = strutil::TrimSpace(strutil::NextLine(text));
    // A '#' marks a comment only as the first character after trimming, so a '#' inside a value
    // stays part of it.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    return OSReleaseAssignment{strutil::TrimSpace(line.substr(0, eq)),
                               strutil::TrimSpace(line.substr(eq + 1))};
  }
  return std::nullopt;
}

std::string UnquoteOSReleaseValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    char c = value[i++];
    if (c == '\'') {
      size_t close = value.find('\'', i);
      // An unclosed single quote takes the rest of the value; close + 1 then passes the end and
      // the outer loop stops.
      if (close == std::string_view::npos) close = value.size();
      out.append(value.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      // Stops at the closing quote or, when none is left, at the end of the value; the ++i below
      // steps past either.
      while (i < value.size() && value[i] != '"') {
        char d = value[i++];
        if (d == '\\' && i < value.size() &&
            std::string_view("\"\\$`").find(value[i]) != std::string_view::npos) {
          d = value[i++];
        }
        out += d;
      }
      ++i;  // past the closing quote
    } else if (c == '\\') {
      // A backslash at the very end escapes nothing and is dropped.
      if (i < value.size()) out += value[i++];
    } else {
      out += c;
    }
  }
  return out;
}

OSRelease ParseOSRelease(std::string_view text) {
  // The values of the last lines of each key; unquoted once at the end.
  std::string_view id, versionID, prettyName;
  while (auto a = NextOSReleaseAssignment(text)) {
    if (a->Key == "ID") {
      id = a->Value;
    } else if (a->Key == "VERSION_ID") {
      versionID = a->Value;
    } else if (a->Key == "PRETTY_NAME") {
      prettyName = a->Value;
    }
  }
  return OSRelease{UnquoteOSReleaseValue(id), UnquoteOSReleaseValue(versionID),
                   UnquoteOSReleaseValue(prettyName)};
}

std::optional<std::string_view> OsReleaseID(std::string_view text) {
  while (auto a = NextOSReleaseAssignment(text)) {
    if (a->Key != "ID") continue;
    std::string_view value = a->Value;
    // The size check keeps a lone '"' from counting as both quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace opsagent::procfs
