// make_test_certs DIR: writes the throwaway certificates of the TLS tests
// into DIR (for the bench scripts' TLS runs).
#include <cstdio>

#include "pkg/testing/certs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  opsagent::testing::MakeTestPKI(argv[1]);
  return 0;
}
