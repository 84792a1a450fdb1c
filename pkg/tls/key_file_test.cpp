#include "pkg/tls/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "pkg/testing/temp_dir.h"

namespace opsagent::tls {
namespace {

TEST(CheckKeyFilePermissions, RefusesKeysOtherUsersMayReadOrWrite) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/key.pem";
  dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\n");
  const std::string fix = "): chmod 600 " + path;
  struct Case {
    mode_t Mode;
    std::string Error;  // "" when the key passes
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, ""},  // root:ssl-cert
      {0440, ""},  // a systemd credential
      {0660, ""},
      {0700, ""},
      {0601, ""},  // others may only execute it
      {0644, path + ": other users may read this private key (mode 0644" + fix},
      {0604, path + ": other users may read this private key (mode 0604" + fix},
      {0444, path + ": other users may read this private key (mode 0444" + fix},
      {0602, path + ": other users may write this private key (mode 0602" + fix},
      {0622, path + ": other users may write this private key (mode 0622" + fix},
      {0666, path + ": other users may read and write this private key (mode 0666" + fix},
      {0777, path + ": other users may read and write this private key (mode 0777" + fix},
      {04644, path + ": other users may read this private key (mode 4644" + fix},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
    EXPECT_EQ(CheckKeyFilePermissions(path).Message(), c.Error) << std::oct << c.Mode;
  }
}

TEST(CheckKeyFilePermissions, NamesAFileThatCannotBeExamined) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/missing.pem";
  EXPECT_EQ(CheckKeyFilePermissions(path).Message(), path + ": stat: no such file or directory");
}

}  // namespace
}  // namespace opsagent::tls
