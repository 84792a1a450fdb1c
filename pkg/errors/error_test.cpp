/*
 * Checks the absent error, nested wrapping with identity and errno carried through, the errno
 * text, and that ValueOrFallback returns the value even alongside an error. A named result gives
 * it by reference; a temporary gives it by move.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace opsagent {
namespace {

TEST(ErrorTest, AbsentErrorIsFalseAndEmpty) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "");
  EXPECT_EQ(err.Errno(), 0);
}

TEST(ErrorTest, WrapPrefixesTextAndKeepsIdentityAndErrno) {
  Error sentinel = Error::New("end of input");
  Error sys = SyscallError("open /x", ENOENT);
  Error wrapped = Wrap("read: ", Wrap("body: ", sentinel));
  EXPECT_EQ(wrapped.Message(), "read: body: end of input");
  // Is has to follow two Cause links to reach the sentinel.
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("end of input")));  // same text, other error
  EXPECT_FALSE(Error().Is(sentinel));
  // The wrapper itself reports errno 0, so the ENOENT has to come from its cause.
  EXPECT_EQ(Wrap("x: ", sys).Errno(), ENOENT);
}

TEST(ErrorTest, SyscallTextIsLowerCaseSystemDescription) {
  EXPECT_EQ(SyscallError("open /proc/12/stat", ENOENT).Message(),
            "open /proc/12/stat: no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
}

TEST(ResultTest, ValueOrFallbackGivesTheValueWhateverTheError) {
  auto read = [](bool ok) -> Result<std::string> {
    if (!ok) return {"fallback", Error::New("unreadable")};
    return {"value", Error()};
  };
  EXPECT_EQ(read(true).ValueOrFallback(), "value");
  EXPECT_EQ(read(false).ValueOrFallback(), "fallback");
  const Result<std::string> kept = read(false);
  // The const& overload returns a reference to the member, so the addresses are equal.
  EXPECT_EQ(&kept.ValueOrFallback(), &kept.Value) << "a named result is not copied";
  // A value that can only be moved comes out of a temporary.
  std::unique_ptr<int> p =
      Result<std::unique_ptr<int>>{std::make_unique<int>(7), Error()}.ValueOrFallback();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace opsagent
