#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("end of input")));  // same text, other error
  EXPECT_FALSE(Error().Is(sentinel));
  EXPECT_EQ(Wrap("x: ", sys).Errno(), ENOENT);
}

TEST(ErrorTest, SyscallTextIsLowerCaseSystemDescription) {
  EXPECT_EQ(SyscallError("open /proc/12/stat", ENOENT).Message(),
            "open /proc/12/stat: no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
}

}  // namespace
}  // namespace opsagent
