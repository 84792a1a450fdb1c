// Parsers of the text files of the process file system. Each takes the file's
// content and holds no state; views they return point into their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::procfs {

// Appends to `words` the runs of characters of `text` that are not ASCII
// white space (strutil::IsSpace).
void SplitFields(std::string_view text, std::vector<std::string_view>& words);

// Whole-text decimal readers: digits only (the signed form also takes one
// leading '-' or '+'), no blanks, value within range; nullopt otherwise.
std::optional<uint64_t> ParseUint64(std::string_view text);
std::optional<int64_t> ParseInt64(std::string_view text);

// The fields of a status file that the facility uses.
struct StatusFields {
  // Value of the Name line without surrounding blanks and tabs.
  std::optional<std::string_view> Name;
  // Value of the State line as it stands (e.g. "S (sleeping)").
  std::optional<std::string_view> State;
};

// Lines split at their first tab into key and value; lines without a tab are
// ignored and trailing colons are removed from the key. A later line with the
// same key wins.
StatusFields ParseStatus(std::string_view text);

// The state word of a State value by its first character: R "running",
// S "sleep", T "stop", I "idle", Z "zombie", W "wait", L "lock"; "" for any
// other character and for an empty value.
std::string_view StateWord(std::string_view state);

// The command line as one text: the NUL-separated arguments that are not
// empty, joined with one blank.
std::string CmdlineText(std::string_view raw);

// The argument list: empty for an empty file; otherwise one trailing NUL
// removed and the rest split at every NUL, empty arguments kept.
std::vector<std::string> CmdlineList(std::string_view raw);

// The name of a process whose status name is 15 bytes or longer (the kernel
// cuts names there): the last element of the first argument when it begins
// with the status name (strutil::PathBase), else the whole first argument; the status name when
// there are no arguments.
std::string LongName(std::string_view statusName, const std::vector<std::string>& args);

// The values read from a stat file, in clock ticks.
struct StatFields {
  uint64_t Utime = 0;
  uint64_t Stime = 0;
  uint64_t StartTime = 0;   // after boot
  uint64_t BlkioDelay = 0;  // 0 when its word is not a number
};

// Reads a stat file. The process name ends at the last ')' of the text (a
// name may hold ')' and blanks itself); the words after it, split at white
// space, are numbered from k+1 on, and the values are words k+12, k+13, k+20
// and k+40. Fails when there is no ')', when fewer than 40 words follow it,
// or when one of the words k+2, k+5, k+8..k+13, k+16 and k+20 is not a
// decimal number.
Result<StatFields> ParseStat(std::string_view text);

// The boot time from the host-wide stat file: the first line that begins with
// "btime", which must hold exactly two words, the second a decimal integer.
std::optional<int64_t> ParseBootTime(std::string_view text);

// Seconds since boot from the uptime file, which must hold exactly one line;
// its first word, a decimal fraction, truncated toward zero.
std::optional<int64_t> ParseUptime(std::string_view text);

// Total memory in bytes from a meminfo file: the MemTotal value (kilobytes)
// times 1024; 0 when there is no MemTotal line. Every line that splits at ':'
// into exactly two parts must have an unsigned decimal value once white space
// around it and one trailing " kB" are removed, else the reading fails.
Result<uint64_t> ParseMemTotal(std::string_view text);

// Resident pages from a statm file: fields split at single blanks, the first
// six of which must be unsigned decimal integers; the second one.
Result<uint64_t> ParseStatmResident(std::string_view text);

}  // namespace opsagent::procfs
