/*
 * Tests the procfs parsers one group at a time, with tables of inputs and expected values or exact
 * error messages; StatLine builds stat lines whose tick values sit at known word positions.
 * Messages are compared whole, so their wording is checked too.
 */
#include "pkg/procfs/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::procfs {
namespace {

using namespace std::string_literals;

// The Name value loses its blanks and tabs but keeps its inner colon; Umask, Pid and the line
// without a tab are ignored.
TEST(ParseStatusTest, TakesNameAndStateByKey) {
  StatusFields f = ParseStatus(
      "Name:\t  tmux: server \t\nUmask:\t0022\nState:\tS (sleeping)\nno tab here\nPid:\t7\n");
  ASSERT_TRUE(f.Name.has_value());
  EXPECT_EQ(*f.Name, "tmux: server");
  ASSERT_TRUE(f.State.has_value());
  EXPECT_EQ(*f.State, "S (sleeping)");
}

TEST(ParseStatusTest, RemovesEveryTrailingColonAndSplitsAtTheFirstTab) {
  // Both colons of "Name::" go, the value keeps its second tab, and a last line without a line
  // feed still counts.
  StatusFields f = ParseStatus("Name::\ta\tb\nState\tR (running)");
  EXPECT_EQ(f.Name, "a\tb");
  EXPECT_EQ(f.State, "R (running)");
}

TEST(ParseStatusTest, IgnoresLinesWithoutTab) {
  // Only a tab separates key and value, so neither field is set here.
  StatusFields f = ParseStatus("Name: x\nState: R\n");
  EXPECT_FALSE(f.Name.has_value());
  EXPECT_FALSE(f.State.has_value());
}

TEST(StateWordTest, MapsTheFirstLetterCaseSensitively) {
  // Letters outside the seven, and a lower-case 'r', give "".
  const std::pair<const char*, const char*> cases[] = {
      {"R (running)", "running"},
      {"S (sleeping)", "sleep"},
      {"T (stopped)", "stop"},
      {"I (idle)", "idle"},
      {"Z (zombie)", "zombie"},
      {"W (paging)", "wait"},
      {"L (locked)", "lock"},
      {"D (disk sleep)", ""},
      {"t (tracing stop)", ""},
      {"X (dead)", ""},
      {"P (parked)", ""},
      {"r", ""},
      {"", ""},
  };
  for (auto [state, word] : cases) EXPECT_EQ(StateWord(state), word) << state;
}

TEST(CmdlineTest, TextFormDropsEmptyArguments) {
  // The s suffix keeps embedded NULs; a text with no NUL is one argument, with its inner blanks
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\0\0c\0"s, "a c"},
      {"tracee\0arg\0\0\0"s, "tracee arg"},
      {"\0\0lead\0"s, "lead"},
      {"no-nul", "no-nul"},
      {"sshd: /usr/sbin/sshd -D\0"s, "sshd: /usr/sbin/sshd -D"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(CmdlineText(raw), text);
}

TEST(CmdlineTest, ListFormKeepsEmptyArgumentsAndDropsOneTrailingNul) {
  using Args = std::vector<std::string>;
  // An empty file gives no arguments, but a lone NUL gives one empty argument, because only one
  // trailing NUL is dropped.
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {"\0"s, {""}},
      {"a\0\0c\0"s, {"a", "", "c"}},
      {"a\0\0\0"s, {"a", "", ""}},
      {"a\0b"s, {"a", "b"}},
  };
  for (const auto& [raw, args] : cases) EXPECT_EQ(CmdlineList(raw), args);
}

TEST(LongNameTest, CompletesACutNameFromTheFirstArgument) {
  // The last element begins with the status name: it becomes the name.
  EXPECT_EQ(LongName("very-long-daemo", {"/opt/bin/very-long-daemon-name", "-x"}),
            "very-long-daemon-name");
  // It does not: the whole first argument, directory included.
  EXPECT_EQ(LongName("python-launcher", {"/usr/bin/python3", "/srv/launcher.py"}),
            "/usr/bin/python3");
  // The base of an empty first argument does not begin with the status name, so the empty argument
  // itself is returned.
  EXPECT_EQ(LongName("python-launcher", {"", "x"}), "");
  // No arguments: the status name stays.
  EXPECT_EQ(LongName("kworker/0:1-eve", {}), "kworker/0:1-eve");
}

// A stat line with k = 1 whose values are recognisable by position.
std::string StatLine(const std::string& comm) {
  // In this layout S is word k+1, 250 and 150 are words k+12 and k+13, -51 is k+16, 4250 is k+20,
  // and the 100 after the counters 23 to 41 is k+40; the ten zeros after it lie beyond what
  // ParseStat scans.
  std::string line =
      "42 (" + comm + ") S 1 42 42 0 -1 4194560 11 0 12 0 250 150 0 0 -51 0 1 0 4250";
  for (int field = 23; field <= 41; ++field) line += " " + std::to_string(field);
  line += " 100";  // field 42, the block I/O delay
  for (int field = 43; field <= 52; ++field) line += " 0";
  return line + "\n";
}

TEST(ParseStatTest, ReadsTheTickValues) {
  auto [f, err] = ParseStat(StatLine("sshd"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.Utime, 250u);
  EXPECT_EQ(f.Stime, 150u);
  EXPECT_EQ(f.StartTime, 4250u);
  EXPECT_EQ(f.BlkioDelay, 100u);
}

TEST(ParseStatTest, FindsTheWordThatClosesANameWithBlanks) {
  // Blanks in the name add words before the ')', yet the values are found at the same positions
  // after it.
  for (const char* comm : {"tmux: server", "a b c", "x)y z"}) {
    auto [f, err] = ParseStat(StatLine(comm));
    ASSERT_FALSE(err) << comm << ": " << err.Message();
    EXPECT_EQ(f.Utime, 250u) << comm;
    EXPECT_EQ(f.Stime, 150u) << comm;
    EXPECT_EQ(f.StartTime, 4250u) << comm;
  }
}

TEST(ParseStatTest, TheNameEndsAtTheLastParenthesis) {
  // A process may rename itself to anything, ")" and blanks included.
  for (const char* comm : {"a) R 1 1 1 0 0", ")", "x) 5", "((", "a)b)c", ") ) )", "a)"}) {
    auto [f, err] = ParseStat(StatLine(comm));
    ASSERT_FALSE(err) << comm << ": " << err.Message();
    EXPECT_EQ(f.Utime, 250u) << comm;
    EXPECT_EQ(f.Stime, 150u) << comm;
    EXPECT_EQ(f.StartTime, 4250u) << comm;
    EXPECT_EQ(f.BlkioDelay, 100u) << comm;
  }
}

TEST(ParseStatTest, UnreadableBlockIODelayCountsAsZero) {
  std::string line = StatLine("sshd");
  // "n/a" replaces the 100 in place, so no other word moves and only the delay is unreadable.
  line.replace(line.find(" 100 "), 5, " n/a ");
  auto [f, err] = ParseStat(line);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.BlkioDelay, 0u);
}

TEST(ParseStatTest, FailsOnMissingOrMalformedWords) {
  std::string badUtime = StatLine("sshd");
  // Each replacement keeps its word's position, so the failure comes from that word and the
  // message quotes it.
  badUtime.replace(badUtime.find(" 250 "), 5, " 2x0 ");
  std::string badPriority = StatLine("sshd");
  badPriority.replace(badPriority.find(" -51 "), 5, " -5- ");
  // The first text lacks ')', the second has only 14 words after it, and the empty text has no ')'
  // either.
  const std::pair<std::string, std::string> cases[] = {
      {"42 (sshd S 1 2 3", "no word closes the process name"},
      {"42 (sshd) S 1 42 42 0 -1 4194560 11 0 12 0 250 150\n", "too few fields"},
      {"", "no word closes the process name"},
      {badUtime, "invalid number \"2x0\""},
      {badPriority, "invalid number \"-5-\""},
  };
  for (const auto& [text, message] : cases) {
    auto [f, err] = ParseStat(text);
    EXPECT_EQ(err.Message(), message) << text;
  }
}

TEST(ParseBootTimeTest, TakesTheFirstBtimeLineOfTwoWords) {
  // Later btime lines are ignored, tabs and blanks both separate words, and a third word or a
  // non-numeric value gives nullopt.
  EXPECT_EQ(ParseBootTime("cpu 1 2\nbtime 1700000000\nbtime 5\n"), 1700000000);
  EXPECT_EQ(ParseBootTime("btime\t 1700000000 \n"), 1700000000);
  EXPECT_EQ(ParseBootTime("cpu 1 2\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime 1700000000 extra\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime abc\n"), std::nullopt);
}

TEST(ParseUptimeTest, TruncatesTheFirstWordOfTheOnlyLine) {
  // 3600.99 truncates to 3600; a second line, an empty text or a non-numeric first word gives
  // nullopt.
  EXPECT_EQ(ParseUptime("3600.99 7000.10\n"), 3600);
  EXPECT_EQ(ParseUptime("12 7\n"), 12);
  EXPECT_EQ(ParseUptime("3600.99 7000.10\nextra\n"), std::nullopt);
  EXPECT_EQ(ParseUptime(""), std::nullopt);
  EXPECT_EQ(ParseUptime("up 5\n"), std::nullopt);
}

TEST(ParseMemTotalTest, ReadsKilobytesAsBytes) {
  auto [total, err] =
      ParseMemTotal("MemTotal:       16318420 kB\nMemFree:  100 kB\nHugePages_Total:       0\n\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(total, 16318420ull * 1024);
}

TEST(ParseMemTotalTest, ZeroWithoutMemTotal) {
  auto [total, err] = ParseMemTotal("MemFree:  100 kB\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(total, 0u);
}

TEST(ParseMemTotalTest, FailsOnAnyMalformedValue) {
  // The bad value on a later line fails the reading even though MemTotal parsed, and the total is
  // 0.
  auto [total, err] = ParseMemTotal("MemTotal: 100 kB\nBroken: 12 MB\n");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(err.Message(), "invalid value \"12 MB\" of Broken");
  // A line with two colons does not split into two parts and is skipped.
  EXPECT_FALSE(ParseMemTotal("MemTotal: 100 kB\nOdd: a: b\n").Err);
}

TEST(ParseMemTotalTest, RemovesOneTrailingUnitPerValue) {
  const std::pair<const char*, const char*> bad[] = {
      {"MemTotal: 100 kB kB\n", "invalid value \"100 kB\" of MemTotal"},
      {"MemTotal: 1 kB00\n", "invalid value \"1 kB00\" of MemTotal"},
      {"MemTotal: kB\n", "invalid value \"kB\" of MemTotal"},
      {"MemTotal:  kB 5\n", "invalid value \"kB 5\" of MemTotal"},
  };
  for (auto [text, message] : bad) EXPECT_EQ(ParseMemTotal(text).Err.Message(), message) << text;
  // Blanks and tabs around the value are trimmed before the unit goes, and a value without a unit
  // is accepted.
  EXPECT_EQ(ParseMemTotal("MemTotal:\t 7 kB \t\n").Value, 7u * 1024);
  EXPECT_EQ(ParseMemTotal("MemTotal: 7\n").Value, 7u * 1024);
}

TEST(ParseMemTotalTest, ReadsLargeFilesInOnePass) {
  // Each value is examined once: megabytes of units or of lines take no
  // longer than reading them.
  std::string units = "MemTotal: 8";
  for (int i = 0; i < 700000; ++i) units += " kB";
  auto [total, err] = ParseMemTotal(units + "\n");
  EXPECT_EQ(total, 0u);
  // The message holds the value less its last unit (compared whole, printed short).
  std::string want = "invalid value \"" + units.substr(10, units.size() - 13) + "\" of MemTotal";
  EXPECT_TRUE(err.Message() == want) << err.Message().substr(0, 80);
  std::string lines;
  for (int i = 0; i < 100000; ++i)
    lines += "Key" + std::to_string(i) + ":   " + std::to_string(i) + " kB\n";
  // 100000 accepted lines, then a MemTotal value behind 1 << 20 blanks, which trimming must pass.
  auto [big, bigErr] = ParseMemTotal(lines + "MemTotal:" + std::string(1 << 20, ' ') + "12 kB\n");
  ASSERT_FALSE(bigErr) << bigErr.Message().substr(0, 200);
  EXPECT_EQ(big, 12u * 1024);
}

TEST(ParseStatmTest, ReadsTheResidentField) {
  auto [pages, err] = ParseStatmResident("8612 3210 2100 264 0 1500 0\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(pages, 3210u);
}

TEST(ParseStatmTest, FailsOnShortOrMalformedFiles) {
  // "30\n" keeps its line feed because fields split only at blanks; a doubled blank gives an empty
  // field; a sign is refused; and an empty text fails as an empty number.
  const std::pair<const char*, const char*> cases[] = {
      {"10 20 30\n", "invalid number \"30\n\""},
      {"10 20 30", "too few fields"},
      {"10  20 30 40 50 60 70", "invalid number \"\""},
      {"10 -20 30 40 50 60 70", "invalid number \"-20\""},
      {"", "invalid number \"\""},
  };
  for (auto [text, message] : cases) {
    auto [pages, err] = ParseStatmResident(text);
    EXPECT_EQ(pages, 0u);
    EXPECT_EQ(err.Message(), message) << text;
  }
}

TEST(DecimalTest, AcceptsOnlyWholeDecimalTexts) {
  // UINT64_MAX reads and one more overflows; ParseUint64 refuses '+' and a trailing blank, while
  // ParseInt64 takes one sign but not "+-".
  EXPECT_EQ(ParseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUint64("+1"), std::nullopt);
  EXPECT_EQ(ParseUint64("1 "), std::nullopt);
  EXPECT_EQ(ParseInt64("-51"), -51);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("+-7"), std::nullopt);
  EXPECT_EQ(ParseInt64("self"), std::nullopt);
}

}  // namespace
}  // namespace opsagent::procfs
