// A scratch directory for one test.
#pragma once

#include <string>

namespace opsagent::testing {

// Created under /tmp, removed with everything in it when the object goes.
// Used by one thread.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Writes `content` to the file `name` below the directory, creating the
  // folders on the way and replacing the file when it exists.
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path;
};

}  // namespace opsagent::testing
