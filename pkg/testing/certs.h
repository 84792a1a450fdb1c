// A throwaway public key infrastructure for TLS tests, made at test time
// (nothing private is kept in the repository): P-256 keys, certificates as
// PEM files in a folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/testing/temp_dir.h"

namespace opsagent::testing {

// Paths of the PEM files written by MakeTestPKI.
struct TestPKI {
  std::string CA;       // the authority agents and console trust
  std::string OtherCA;  // an authority nobody trusts
  // Server certificates with their keys. Server: for localhost, 127.0.0.1
  // and ::1, signed by CA. Expired: the same names, expired a day ago.
  // OtherName: for other.example only. Untrusted: localhost's names, signed
  // by OtherCA.
  std::string Server, ServerKey;
  std::string Expired, ExpiredKey;
  std::string OtherName, OtherNameKey;
  std::string Untrusted, UntrustedKey;
  // Client certificates: Client ("CN=agent-1,O=opsagent tests") signed by CA,
  // Stranger ("CN=stranger") signed by OtherCA.
  std::string Client, ClientKey;
  std::string Stranger, StrangerKey;
};

// Writes the files into `dir` (which must exist); aborts the test program
// when OpenSSL fails.
TestPKI MakeTestPKI(const std::string& dir);

// A test suite whose tests share one TestPKI, made before the first test
// and removed after the last.
class PKITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    pki = std::make_unique<TestPKI>(MakeTestPKI(dir->Path()));
  }
  static void TearDownTestSuite() {
    pki.reset();
    dir.reset();
  }

  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<TestPKI> pki;
};

}  // namespace opsagent::testing
