#include "pkg/testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace opsagent::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/opsagent_test.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path file = std::filesystem::path(path) / name;
  // `name` may hold subdirectories, such as "a/b.txt", which are created first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace opsagent::testing
