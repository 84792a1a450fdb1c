/*
 * Turns the text of process-file-system files into fields and numbers; no function here reads a
 * file or keeps state. Integers pass through ParseUint64 or ParseInt64, which accept only a whole
 * decimal word. ParseStat, ParseMemTotal and ParseStatmResident report failure as an Error in
 * their Result, while ParseBootTime and ParseUptime return nullopt.
 */
#include "pkg/procfs/parse.h"

#include <charconv>
#include <cmath>

#include "pkg/strutil/strutil.h"

namespace opsagent::procfs {
namespace {

using strutil::IsSpace;
using strutil::NextLine;
using strutil::NextPiece;
using strutil::TrimSpace;

// Trims only blanks and tabs; the early return for an all-blank text avoids calling substr from
// npos, which would throw.
std::string_view TrimBlanksTabs(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

Error InvalidNumber(std::string_view word) {
  return Error::New("invalid number \"" + std::string(word) + "\"");
}

}  // namespace

void SplitFields(std::string_view text, std::vector<std::string_view>& words) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t begin = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
}

std::optional<uint64_t> ParseUint64(std::string_view text) {
  // The first-character check refuses an empty text and any sign, so only digits reach from_chars;
  // the end check then refuses trailing characters such as a blank.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a '-' but no '+', so one '+' is removed here; refusing a '-' after it keeps
  // "+-7" from reading as -7.
  bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

StatusFields ParseStatus(std::string_view text) {
  StatusFields fields;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    std::string_view value = line.substr(tab + 1);
    if (key == "Name") {
      fields.Name = TrimBlanksTabs(value);
    } else if (key == "State") {
      fields.State = value;
    }
  }
  return fields;
}

std::string_view StateWord(std::string_view state) {
  if (state.empty()) return "";
  switch (state[0]) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'T':
      return "stop";
    case 'I':
      return "idle";
    case 'Z':
      return "zombie";
    case 'W':
      return "wait";
    case 'L':
      return "lock";
    default:
      return "";
  }
}

std::string CmdlineText(std::string_view raw) {
  std::string text;
  while (!raw.empty()) {
    std::string_view arg = NextPiece(raw, '\0');
    // Empty pieces from repeated, leading or trailing NULs are skipped, so "a\0\0c\0" gives "a c"
    // with a single blank.
    if (arg.empty()) continue;
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::vector<std::string> CmdlineList(std::string_view raw) {
  std::vector<std::string> args;
  if (raw.empty()) return args;
  // Dropping the one terminating NUL first keeps it from adding an empty last argument; every
  // other empty piece is kept, so "\0" gives one empty argument.
  if (raw.back() == '\0') raw.remove_suffix(1);
  for (;;) {
    size_t end = raw.find('\0');
    args.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return args;
}

std::string LongName(std::string_view statusName, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(statusName);
  std::string_view base = strutil::PathBase(args[0]);
  // A cut status name is completed from the base: "very-long-daemo" with
  // /opt/bin/very-long-daemon-name gives very-long-daemon-name.
  if (base.starts_with(statusName)) return std::string(base);
  return args[0];
}

Result<StatFields> ParseStat(std::string_view text) {
  // A process may put ")" and blanks into its own name, so only the last ")"
  // of the line can be the one that closes it.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {{}, Error::New("no word closes the process name")};
  // after[i] is word k+1+i, k being the word that closes the name.
  std::string_view after[40];
  size_t count = 0;
  // Stops after 40 words, so words beyond k+40 are never scanned.
  for (size_t i = close + 1; count < std::size(after);) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size()) break;
    size_t begin = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    after[count++] = text.substr(begin, i - begin);
  }
  if (count < std::size(after)) return {{}, Error::New("too few fields")};
  // Maps the header's numbering onto the array: word(1) is after[0] and word(40) is after[39].
  auto word = [&after](size_t fromK) { return after[fromK - 1]; };
  // Words k+2, k+5 and k+16 may be negative; they are checked but not kept.
  for (size_t i : {2, 5, 16}) {
    if (!ParseInt64(word(i))) return {{}, InvalidNumber(word(i))};
  }
  uint64_t values[7];  // words k+8 .. k+13, then k+20
  for (size_t i = 0; i < 7; ++i) {
    // i from 0 to 5 picks words 8 to 13, and i = 6 picks word 20; all seven must parse, but only
    // words 12, 13 and 20 are kept.
    std::string_view w = word(i < 6 ? 8 + i : 20);
    auto value = ParseUint64(w);
    if (!value) return {{}, InvalidNumber(w)};
    values[i] = *value;
  }
  StatFields fields;
  fields.Utime = values[4];
  fields.Stime = values[5];
  fields.StartTime = values[6];
  fields.BlkioDelay = ParseUint64(word(40)).value_or(0);
  return {fields, Error()};
}

std::optional<int64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    // Only the first line that begins with btime decides; when it is malformed, later lines are
    // not tried.
    if (!line.starts_with("btime")) continue;
    std::vector<std::string_view> words;
    SplitFields(line, words);
    if (words.size() != 2) return std::nullopt;
    return ParseInt64(words[1]);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseUptime(std::string_view text) {
  // Only one final line feed is removed, so any further line makes the text fail.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  SplitFields(text, words);
  if (words.empty()) return std::nullopt;
  double seconds = 0;
  std::string_view word = words[0];
  auto [end, ec] =
      std::from_chars(word.data(), word.data() + word.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  // Converting a value outside the range of int64_t would be undefined.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

Result<uint64_t> ParseMemTotal(std::string_view text) {
  uint64_t total = 0;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    size_t colon = line.find(':');
    // Lines with no colon, blank ones included, and lines with two or more colons are passed over
    // without their value being checked.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);  // the unit, once
    auto number = ParseUint64(value);
    // Any malformed value fails the whole reading, even after MemTotal was read, and the total is
    // then 0.
    if (!number) {
      return {0, Error::New("invalid value \"" + std::string(value) + "\" of " + std::string(key))};
    }
    // Wraps like any unsigned product; no kernel reports that much memory.
    if (key == "MemTotal") total = *number * 1024;
  }
  return {total, Error()};
}

Result<uint64_t> ParseStatmResident(std::string_view text) {
  uint64_t fields[6];
  bool more = true;
  for (uint64_t& field : fields) {
    // The previous word ended the text without a blank, so fewer than six fields exist: "10 20 30"
    // fails here on the fourth.
    if (!more) return {0, Error::New("too few fields")};
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    more = end != std::string_view::npos;
    text = more ? text.substr(end + 1) : std::string_view();
    auto value = ParseUint64(word);
    if (!value) return {0, InvalidNumber(word)};
    field = *value;
  }
  // The other five fields are parsed only as a check, and any fields after the sixth are never
  // read.
  return {fields[1], Error()};
}

}  // namespace opsagent::procfs
