/*
 * Tests the os-release readers: ParseOSRelease over a table covering quoting, escapes, comments,
 * duplicate keys and line ends; NextOSReleaseAssignment over one text walked to its end; and
 * OsReleaseID's single rule for double quotes.
 */
#include "pkg/procfs/os_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::procfs {
namespace {

TEST(ParseOSReleaseTest, ReadsTheThreeKeys) {
  struct Case {
    const char* What;
    std::string Text;
    OSRelease Want;
  };
  // Texts and expectations are both C++ literals, so every shell backslash appears doubled in
  // each. A Want of {} expects all three fields empty, and the CRLF rows pass because each line is
  // trimmed before it is split.
  const Case cases[] = {
      {"plain", "ID=debian\nVERSION_ID=12\nPRETTY_NAME=Debian\n", {"debian", "12", "Debian"}},
      {"double-quoted",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=\"debian\"\n",
       {"debian", "12", "Debian GNU/Linux 12 (bookworm)"}},
      {"single-quoted, backslashes and double quotes literal",
       "ID='fedora'\nPRETTY_NAME='a \\\"b\\\" $c'\nVERSION_ID=''\n",
       {"fedora", "", "a \\\"b\\\" $c"}},
      {"escapes in double quotes",
       "PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME \\`x\\` \\n\"\n",
       {"", "", "say \"hi\" \\ $HOME `x` \\n"}},
      {"escapes outside quotes", "ID=a\\ b\\\"c\\\\\nVERSION_ID=12\\\n", {"a b\"c\\", "12", ""}},
      {"pieces side by side", "PRETTY_NAME=\"Arch\"' Linux'\\!\n", {"", "", "Arch Linux!"}},
      {"quote left open runs to the end",
       "PRETTY_NAME=\"Open 'ended\nID='x\n",
       {"x", "", "Open 'ended"}},
      {"blanks outside quotes kept, the outer ones trimmed",
       "PRETTY_NAME=  Debian GNU/Linux 12  \n",
       {"", "", "Debian GNU/Linux 12"}},
      {"blanks around the key and the sign",
       "  ID = debian\n\tVERSION_ID\t=\t\"12\"\n",
       {"debian", "12", ""}},
      {"comments and blank lines",
       "# ID=commented\n\n   \n  # VERSION_ID=0\nID=debian\n#PRETTY_NAME=x\n",
       {"debian", "", ""}},
      {"a hash inside a value is no comment",
       "PRETTY_NAME=\"C# OS\"\nID=a#b\n",
       {"a#b", "", "C# OS"}},
      {"missing keys", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", {}},
      {"keys compared exactly", "id=debian\nID_LIKE=debian\nVERSION_ID_X=1\nXPRETTY_NAME=x\n", {}},
      {"lines without a sign", "ID\nVERSION_ID 12\nPRETTY_NAME=ok\n", {"", "", "ok"}},
      {"the last of duplicate keys wins",
       "ID=first\nID=\"second\"\nVERSION_ID=1\nVERSION_ID=\n",
       {"second", "", ""}},
      {"no trailing newline", "ID=debian\nVERSION_ID=\"12\"", {"debian", "12", ""}},
      {"CRLF line ends",
       "ID=debian\r\nVERSION_ID=\"12\"\r\nPRETTY_NAME='Debian 12'\r\n",
       {"debian", "12", "Debian 12"}},
      {"empty value", "ID=\nVERSION_ID=\"\"\n", {}},
      {"the value runs past further signs", "PRETTY_NAME=a=b\n", {"", "", "a=b"}},
      {"bytes kept as they are",
       "PRETTY_NAME=\"caf\xc3\xa9 \xff\"\n",
       {"", "", "caf\xc3\xa9 \xff"}},
      {"empty text", "", {}},
  };
  // Uses OSRelease's defaulted operator==, which compares all three fields.
  for (const Case& c : cases) EXPECT_EQ(ParseOSRelease(c.Text), c.Want) << c.What;
}

TEST(NextOSReleaseAssignmentTest, YieldsEachAssignmentLineAsWritten) {
  // Holds one line of each kind: a comment, a blank line, a line without '=', a padded key and
  // value ending in a CR, an empty key, and a last assignment with no value and no line feed.
  std::string_view text = "# c\nA=1\n\nno sign\n B = \"x y\" \r\n=empty key\nC=";
  std::vector<std::pair<std::string, std::string>> got;
  while (auto a = NextOSReleaseAssignment(text)) got.emplace_back(a->Key, a->Value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "\"x y\""}, {"", "empty key"}, {"C", ""}};
  EXPECT_EQ(got, want);
  // Each call advanced the view, and the last call found nothing left, so the view ends empty.
  EXPECT_TRUE(text.empty());
}

// The container verdict reads its ID as it always has: the first ID line,
// one pair of double quotes removed and nothing else unquoted.
TEST(OsReleaseIDTest, RemovesOnePairOfDoubleQuotes) {
  // Each line checks one trait: quotes removed once and only when double, no escapes processed,
  // only the first ID line counted, keys compared whole, and comments and padding handled by the
  // shared line splitter.
  EXPECT_EQ(OsReleaseID("NAME=x\nID=debian\n"), "debian");
  EXPECT_EQ(OsReleaseID("ID=\"coreos\"\n"), "coreos");
  EXPECT_EQ(OsReleaseID("ID=\"\"coreos\"\"\n"), "\"coreos\"");
  EXPECT_EQ(OsReleaseID("ID_LIKE=coreos\n"), std::nullopt);
  EXPECT_EQ(OsReleaseID(""), std::nullopt);
  // Single quotes stay here, unlike in ParseOSRelease.
  EXPECT_EQ(OsReleaseID("ID='coreos'\n"), "'coreos'");
  // The backslash stays, because OsReleaseID unquotes nothing else.
  EXPECT_EQ(OsReleaseID("ID=\"core\\os\"\n"), "core\\os");
  EXPECT_EQ(OsReleaseID("ID=coreos\nID=debian\n"), "coreos");
  EXPECT_EQ(OsReleaseID("# ID=debian\n ID = coreos \r\n"), "coreos");
}

}  // namespace
}  // namespace opsagent::procfs
