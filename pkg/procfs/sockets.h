// The sockets of one process, read from the kernel's socket tables as the
// process's own network namespace shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::procfs {

class FS;

struct Addr {
  std::string IP;
  uint32_t Port = 0;

  bool operator==(const Addr&) const = default;
};

// One socket of a process.
struct ProcessSocket {
  uint32_t Fd = 0;      // a descriptor through which the process holds it
  uint32_t Family = 0;  // 2 IPv4, 10 IPv6, 1 local (unix)
  uint32_t Type = 0;    // 1 stream, 2 datagram; for unix the table's Type
  Addr Laddr;           // for unix: the socket's path (or "") and port 0
  Addr Raddr;
  std::string Status;  // TCP state word; "NONE" for UDP and unix

  bool operator==(const ProcessSocket&) const = default;
};

// The sockets of process `pid`: PROC/PID/net/tcp, tcp6, udp, udp6 and unix in
// that order, lines in file order, each socket of the process once; a record
// equal to one already kept in Type, addresses and Status is dropped (so
// unnamed unix sockets of one type collapse into the first). Fd is the first
// descriptor, in directory order, of the socket's inode.
//
// An empty list with success when the descriptor directory cannot be read or
// holds no socket. Fails with an empty list when a table cannot be read
// (a tcp6 or udp6 table that does not exist is skipped). Lines too short to
// hold a record, unix lines whose Type word is not a decimal number and
// lines whose addresses cannot be decoded are passed over. Safe to call from
// any thread; each thread keeps one read buffer as large as the largest table
// it has read.
Result<std::vector<ProcessSocket>> Connections(const FS& fs, int32_t pid);

// --- The pieces, shared with the scan's reading (snapshot.h) and exposed for
// tests. ---

// The socket descriptors of a process by the inode text of their socket.
class InodeFds {
 public:
  using Entry = std::pair<std::string, uint32_t>;  // inode text, descriptor

  InodeFds() = default;
  // `list` in directory order.
  explicit InodeFds(std::vector<Entry> list);

  bool empty() const { return entries.empty(); }
  // Every entry, ordered bytewise by inode; the descriptors of one inode in
  // directory order.
  std::span<const Entry> Entries() const { return entries; }
  // The descriptors recorded under `inode`, in directory order.
  std::span<const Entry> Find(std::string_view inode) const;

 private:
  // Table lines are mostly other processes' sockets: a one-word filter turns
  // most of them away before the search.
  static uint64_t filterBit(std::string_view inode);

  // Sorted by inode; descriptors of one inode in directory order.
  std::vector<Entry> entries;
  // The FilterBit of every inode of `entries`.
  uint64_t filter = 0;
};

// The socket descriptors of the descriptor directory `fdDir` (PROC/PID/fd);
// empty when it cannot be opened or listed.
InodeFds ReadSocketFds(const std::string& fdDir);

// The TCP state word of a two-character state code ("0A" is "LISTEN");
// "" for a code outside the table.
std::string_view TCPStateWord(std::string_view code);

// Decodes a table address "HEXADDR:HEXPORT" (pairs of hexadecimal digits, a
// port of at most 16 bits). IPv4: the bytes in reverse order, in dotted
// decimal. IPv6: exactly 16 bytes, each group of four reversed, in RFC 5952
// text, except that an IPv4-mapped address is written in dotted decimal.
// nullopt when the word is undecodable.
std::optional<Addr> DecodeAddr(std::string_view word, bool ipv6);

// Collects records in order, dropping each record equal to one already kept in
// Type, Laddr, Raddr and Status (Fd and Family take no part).
class SocketCollector {
 public:
  SocketCollector() : kept(0, KeyHash{&sockets}, KeyEq{&sockets}) {}
  SocketCollector(const SocketCollector&) = delete;
  SocketCollector& operator=(const SocketCollector&) = delete;

  void Add(ProcessSocket socket);
  std::vector<ProcessSocket> Take();

 private:
  // Hash and equality of the records at two indexes of *sockets.
  struct KeyHash {
    const std::vector<ProcessSocket>* Sockets;
    size_t operator()(size_t i) const;
  };
  struct KeyEq {
    const std::vector<ProcessSocket>* Sockets;
    bool operator()(size_t a, size_t b) const;
  };

  std::vector<ProcessSocket> sockets;
  // Indexes into `sockets`.
  std::unordered_set<size_t, KeyHash, KeyEq> kept;
};

// The kind of an Internet table.
struct InetTable {
  const char* File;  // below PROC/PID/net
  uint32_t Family;
  uint32_t Type;
  bool IPv6;
  bool TCP;  // TCP state words, else "NONE"
};

// The four Internet tables in the order they are read; the unix table
// follows them.
inline constexpr InetTable kInetTables[] = {
    {"tcp", 2, 1, false, true},
    {"tcp6", 10, 1, true, true},
    {"udp", 2, 2, false, false},
    {"udp6", 10, 2, true, false},
};
inline constexpr size_t kUnixTable = std::size(kInetTables);

// Reads the five tables of the directory `netDir` (PROC/PID/net) in order
// into `buf`, handing each to `visit` with its number (kInetTables' index,
// or kUnixTable) and its text, header line included. A tcp6 or udp6 table
// that does not exist is skipped; any other table that cannot be read stops
// the reading with its error.
Error ReadSocketTables(const std::string& netDir, std::string& buf,
                       const std::function<void(size_t table, std::string_view text)>& visit);

// The words of an Internet table line that its record is made of; nullopt
// for a line of fewer than 10 words.
struct InetWords {
  std::string_view Local, Remote, State, Inode;
};
std::optional<InetWords> SplitInetLine(std::string_view line);

// The words of a unix table line that its records are made of; nullopt for a
// line of fewer than 7 words or whose Type word is not a decimal number of
// 32 bits. The path is word 7 of a line of exactly 8 words, else "".
struct UnixWords {
  uint32_t Type;
  std::string_view Inode, Path;
};
std::optional<UnixWords> SplitUnixLine(std::string_view line);

// The record of an Internet line held through descriptor `fd`; nullopt when
// an address cannot be decoded.
std::optional<ProcessSocket> InetSocket(const InetWords& words, const InetTable& table,
                                        uint32_t fd);
// The record of a unix line held through descriptor `fd`.
ProcessSocket UnixSocket(const UnixWords& words, uint32_t fd);

// Adds the process's records of one Internet table (header line first).
void ParseInetTable(std::string_view text, const InetTable& table, const InodeFds& fds,
                    SocketCollector& out);

// Adds the process's records of the unix table (header line first).
void ParseUnixTable(std::string_view text, const InodeFds& fds, SocketCollector& out);

// The records of the process whose socket descriptors are `fds`, from the
// tables of `netDir` (the body of Connections).
Result<std::vector<ProcessSocket>> ReadConnections(const std::string& netDir, const InodeFds& fds,
                                                   std::string& buf);

}  // namespace opsagent::procfs
