// Process file systems generated at random, for tests that read one tree in
// two ways and compare the answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/procfs/proc_fs.h"

namespace opsagent::procfs::testing {

// A tree in a fresh temporary directory, removed by the destructor. The same
// seed gives the same tree. It holds several network namespaces, each with
// its own five tables linked into the net folder of its processes: sockets
// held by several processes, one socket behind several descriptors, unnamed
// and named unix sockets, lines too short, lines with undecodable addresses,
// unix lines whose Type does not read, one socket on two lines, one
// namespace without tcp6 and udp6 tables, one whose tcp table cannot be read,
// processes without ns/net link, without descriptor folder or without
// sockets, processes whose net folder is gone (the first of a namespace to
// hold sockets, whose tables the others of the namespace then read), and
// process names that hold ")" and blanks.
class TestTree {
 public:
  explicit TestTree(uint32_t seed);
  ~TestTree();
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const std::string& Root() const { return root; }
  // The tree as a facility: its root, 4 KiB pages and a fixed clock.
  Config MakeConfig() const;
  const std::vector<int32_t>& Pids() const { return pids; }

 private:
  std::string root;
  std::vector<int32_t> pids;
};

}  // namespace opsagent::procfs::testing
