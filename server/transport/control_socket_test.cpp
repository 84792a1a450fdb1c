/*
 * Checks the control socket's file from the outside: its type and owner-only mode, its mode and
 * group when a group is given, refusal while a server accepts on it or when the path is not a
 * socket, replacement of a stale socket, and removal only while the path still names the file that
 * was made. Each test works at Path() in its own temporary directory, closes the descriptors it
 * gets, and inspects the file with lstat or access.
 */
#include "server/transport/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/testing/temp_dir.h"

namespace opsagent::server {
namespace {

// lstat reports a link at the path as itself, not its target; if lstat fails, a failure is
// recorded and the zeroed mode is returned.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir.Path() + "/ctl.sock"; }

  testing::TempDir dir;
};

TEST_F(ControlSocketTest, OwnerOnlyAndRemovedOnlyWhileItIsOurs) {
  auto [s, err] = ListenControlSocket(Path(), std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(S_ISSOCK(Mode(Path())));
  // Masking with 0777 keeps only the permission bits, dropping the socket type bits that S_ISSOCK
  // tested.
  EXPECT_EQ(Mode(Path()) & 0777, 0600u);
  EXPECT_TRUE(SocketInUse(Path()));
  ::close(s.FD);
  // Another file put in its place is not ours to remove.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  dir.Write("ctl.sock", "someone else's");
  RemoveControlSocket(Path(), s);
  // The regular file written in its place is still there, since its device, inode and change time
  // differ from those remembered in `s`.
  EXPECT_EQ(::access(Path().c_str(), F_OK), 0);
}

// The groups this process may give a file: its own, and another one (any
// for root, else a supplementary group) when it has one.
std::vector<gid_t> GroupsToHandTo() {
  std::vector<gid_t> groups{::getegid()};
  if (::geteuid() == 0) {
    // Root may give a file any group, so a gid other than its own forces the chown path.
    groups.push_back(::getegid() + 4242);
    return groups;
  }
  // getgroups with size 0 only counts the groups; the max with 0 keeps a failed call (-1) from
  // becoming a huge size.
  std::vector<gid_t> supplementary(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  // On failure n is -1, the loop does not run, and only the effective group is tried.
  int n = ::getgroups(static_cast<int>(supplementary.size()), supplementary.data());
  for (int i = 0; i < n; ++i) {
    if (supplementary[static_cast<size_t>(i)] != ::getegid()) {
      groups.push_back(supplementary[static_cast<size_t>(i)]);
      break;
    }
  }
  return groups;
}

TEST_F(ControlSocketTest, AGroupMakesIt0660AndTheGroups) {
  for (gid_t group : GroupsToHandTo()) {
    SCOPED_TRACE("group " + std::to_string(group));
    auto [s, err] = ListenControlSocket(Path(), group);
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    // What it remembers is the file as it is now, mode and group changed.
    RemoveControlSocket(Path(), s);
    ::close(s.FD);
    EXPECT_NE(::access(Path().c_str(), F_OK), 0);
  }
}

TEST_F(ControlSocketTest, AStaleSocketIsReplacedOneInUseIsNot) {
  auto [first, err] = ListenControlSocket(Path(), std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  auto [second, err2] = ListenControlSocket(Path(), std::nullopt);
  EXPECT_EQ(err2.Message(), "control socket " + Path() + ": in use by another server");
  EXPECT_EQ(second.FD, -1);
  EXPECT_TRUE(SocketInUse(Path()));  // the first one's file is left alone
  ::close(first.FD);                 // its server died without removing it
  // With nobody accepting, the first server's file is stale and is replaced rather than refused.
  auto [third, err3] = ListenControlSocket(Path(), std::nullopt);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_TRUE(SocketInUse(Path()));
  ::close(third.FD);
}

TEST_F(ControlSocketTest, WhatIsNotASocketIsNeverReplaced) {
  dir.Write("ctl.sock", "notes");
  EXPECT_EQ(ListenControlSocket(Path(), std::nullopt).Err.Message(),
            "control socket " + Path() + ": exists and is not a socket");
  EXPECT_EQ(::access(Path().c_str(), F_OK), 0);
  // 120 characters of name alone exceed what sockaddr_un's sun_path can hold.
  std::string tooLong = dir.Path() + "/" + std::string(120, 'x');
  EXPECT_EQ(ListenControlSocket(tooLong, std::nullopt).Err.Message(),
            "control socket " + tooLong + ": path too long");
  // The parent directory does not exist, so bind fails with ENOENT and its text follows "bind: ".
  std::string noDir = dir.Path() + "/missing/ctl.sock";
  EXPECT_EQ(ListenControlSocket(noDir, std::nullopt).Err.Message(),
            "control socket " + noDir + ": bind: no such file or directory");
}

}  // namespace
}  // namespace opsagent::server
