/*
 * Checks the terminal text helpers and the table built on them against exact expected strings:
 * Printable's escapes, cell counts, truncation and padding, then FormatTable with no limit, at two
 * narrow widths and over a sweep of widths. The table test puts a Printable result into a row, so
 * an escape is measured in cells like any other text.
 */
#include "cli/console/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console/table.h"

namespace opsagent::console {
namespace {

// Each case names itself in the failure message. In "a tab ends it, not a blank", the tab is the
// last character and is escaped as a control, so the space before it is no longer at the end and
// stays a plain space.
TEST(TextTest, PrintableEscapesWhatWouldActOnTheTerminalOrHideItself) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain ü € 名前", "plain ü € 名前"},
      {"C0 and DEL", "a\x1b[2Jb\n\x7f", "a\\x1b[2Jb\\x0a\\x7f"},
      {"C1",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"not UTF-8", "bad\xff\xc3", "bad\\xff\\xc3"},
      {"right-to-left override", "evil\u202Etxt.exe", "evil\\u202etxt.exe"},
      {"every bidirectional control", "\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
      {"zero-width and format", "w\u200Be\u200Cb\u200D1\u200E\u200F\u2060\uFEFF",
       "w\\u200be\\u200cb\\u200d1\\u200e\\u200f\\u2060\\ufeff"},
      {"soft hyphen and tags", "a\u00ADb\U000E0041", "a\\u00adb\\U000e0041"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"trailing blanks", "web1  ", "web1\\x20\\x20"},
      {"trailing no-break and ideographic space", "web1\u00A0\u3000", "web1\\u00a0\\u3000"},
      {"blanks inside and before stay", " a b", " a b"},
      {"only blanks", " ", "\\x20"},
      {"a tab ends it, not a blank", "a \t", "a \\x09"},
      {"combining mark stays", "e\u0301", "e\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.name;
}

TEST(TextTest, WidthsCountTerminalCells) {
  struct Case {
    std::string in;
    size_t cells;
  };
  const std::vector<Case> cases = {
      {"", 0},     {"abc", 3},        {"äöü", 3}, {"名前", 4},       {"ｗｅｂ", 6}, {"e\u0301", 1},
      {"한국", 4}, {"\U0001F600", 2}, {"…", 1},   {"\U00020000", 2}, {"\u4DBF", 2}, {"a\u20DD", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.in), c.cells) << c.in;
}

TEST(TextTest, TruncateAndPadCountCells) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  // A wide character that does not fit beside the ellipsis is dropped. At 4 cells "名前です" keeps
  // only "名" (2 + 1 = 3), because "名前…" would need 5. A combining mark stays with the character
  // before it, since it takes no cell.
  const std::vector<Case> cases = {
      {"abcdef", 4, "abc…"},          {"äöü", 3, "äöü"},      {"abc", 0, ""},
      {"名前です", 5, "名前…"},       {"名前です", 4, "名…"}, {"名前です", 8, "名前です"},
      {"ae\u0301bc", 3, "ae\u0301…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in << " in " << c.width;
    // Every result, cut or not, is at most the width asked for.
    EXPECT_LE(DisplayWidth(Truncate(c.in, c.width)), c.width);
  }
  EXPECT_EQ(Pad("ä", 3, false), "  ä");
  EXPECT_EQ(Pad("名", 4), "名  ");
}

TEST(TableTest, ColumnsAlignInCellsAndNoLineIsWiderThanTheTerminal) {
  const std::vector<Column> columns = {{"ID", false}, {"HOST", true, true}, {"OS"}, {"ADDRESS"}};
  const std::vector<std::vector<std::string>> rows = {
      {"1", "web1", "linux/amd64", "127.0.0.1:40412"},
      {"2", "ｗｅｂ２名前", "linux/arm64", "[2001:db8::1]:5"},
      {"3", Printable("evil\u202E "), "linux/amd64", "10.0.0.1:1"},
  };
  // Width 0 sets no limit. The expected text shows ID right-aligned, and the escaped host measured
  // by the length of its escape text.
  EXPECT_EQ(FormatTable(columns, rows, 0),
            "ID  HOST            OS           ADDRESS\n"
            " 1  web1            linux/amd64  127.0.0.1:40412\n"
            " 2  ｗｅｂ２名前    linux/arm64  [2001:db8::1]:5\n"
            " 3  evil\\u202e\\x20  linux/amd64  10.0.0.1:1\n");
  // 40 cells: the host column gives up 8; a wide character that would
  // straddle the cut leaves a blank.
  EXPECT_EQ(FormatTable(columns, rows, 40),
            "ID  HOST    OS           ADDRESS\n"
            " 1  web1    linux/amd64  127.0.0.1:40412\n"
            " 2  ｗｅ…   linux/arm64  [2001:db8::1]:5\n"
            " 3  evil\\…  linux/amd64  10.0.0.1:1\n");
  // Narrower than the columns that do not shrink: the lines are cut.
  EXPECT_EQ(FormatTable(columns, rows, 20),
            "ID  HOST  OS       …\n"
            " 1  web1  linux/amd…\n"
            " 2  ｗ…   linux/arm…\n"
            " 3  evi…  linux/amd…\n");
  // At each width from 1 to 60, every line must fit. The text after the last newline is empty and
  // is not checked.
  for (size_t width = 1; width <= 60; ++width) {
    std::string table = FormatTable(columns, rows, width);
    for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos;
         start = end + 1) {
      EXPECT_LE(DisplayWidth(table.substr(start, end - start)), width)
          << table.substr(start, end - start);
    }
  }
}

}  // namespace
}  // namespace opsagent::console
