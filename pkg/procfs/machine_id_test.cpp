/*
 * Runs ParseMachineID over texts that each differ from one fixed 32-digit id in a single respect:
 * line ends, white space, case, length, separators or a NUL.
 */
#include "pkg/procfs/machine_id.h"

#include <gtest/gtest.h>

#include <string>

namespace opsagent::procfs {
namespace {

TEST(ParseMachineIDTest, ThirtyTwoHexDigitsOnTheFirstLine) {
  // Already in small letters, so every accepted text expects it unchanged.
  const std::string id = "4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e";
  struct Case {
    const char* What;
    std::string Text;
    std::string Want;
  };
  // The NUL row passes its length, 32, so the string keeps the NUL byte and the text fails on that
  // character rather than on its length.
  const Case cases[] = {
      {"with its line feed", id + "\n", id},
      {"without a line feed", id, id},
      {"white space around it", "  " + id + "\t\r\n", id},
      {"capitals written small", "4F1C0A9E8D7B6C5A4F3E2D1C0B9A8F7E\n", id},
      {"later lines ignored", id + "\nsomething else\n", id},
      {"only the first line counts", "\n" + id + "\n", ""},
      {"empty file", "", ""},
      {"uninitialized", "uninitialized\n", ""},
      {"31 digits", id.substr(1) + "\n", ""},
      {"33 digits", id + "0\n", ""},
      {"not hexadecimal", "4f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7g\n", ""},
      {"a blank inside", "4f1c0a9e8d7b6c5a 4f3e2d1c0b9a8f7\n", ""},
      {"with dashes", "4f1c0a9e-8d7b-6c5a-4f3e-2d1c0b9a8f7e\n", ""},
      {"a NUL inside", std::string("4f1c0a9e8d7b6c5a\0f3e2d1c0b9a8f7e", 32), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMachineID(c.Text), c.Want) << c.What;
}

}  // namespace
}  // namespace opsagent::procfs
