// Every socket line of one network namespace, read once from its five tables
// and indexed by inode, so that each process of the namespace finds its
// records without reading the tables again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/procfs/sockets.h"

namespace opsagent::procfs {

// Immutable once built; safe to read from several threads.
class SocketIndex {
 public:
  // Reads the five tables of `netDir` (PROC/PID/net of any process of the
  // namespace) through `buf`. Fails as ReadSocketTables does; the lines that
  // Connections would pass over whatever the process are left out.
  static Result<SocketIndex> Read(const std::string& netDir, std::string& buf);

  // The records of a process whose socket descriptors are `fds`: the same
  // list, in the same order, that ReadConnections makes of the same tables.
  std::vector<ProcessSocket> Match(const InodeFds& fds) const;

  // The number of lines kept.
  size_t size() const { return lines.size(); }

 private:
  // One line that can yield a record. Its words are kept in `words`, from
  // `at` on, one after the other: the inode, then the local address, the
  // remote address and the state code of an Internet line, or the path of a
  // unix line.
  struct Line {
    // The inode's first eight bytes, big-endian: compared as a number, it
    // orders inodes of one length as their texts do.
    uint64_t Key;
    size_t At;
    uint32_t Seq;     // tables in reading order, lines in file order
    uint32_t Type;    // unix: the Type word's value
    uint32_t Len[4];  // of the words, in the order above
    uint8_t Table;    // kInetTables' index, or kUnixTable
  };

  void add(size_t table, std::string_view text);
  std::string_view word(const Line& line, size_t i) const;
  std::string_view inode(const Line& line) const { return word(line, 0); }
  // The order of inodes in `lines`: shorter texts first, then bytewise. `key`
  // is the key of `inode`.
  int compare(const Line& line, std::string_view inode, uint64_t key) const;

  std::string words;
  std::vector<Line> lines;
};

}  // namespace opsagent::procfs
