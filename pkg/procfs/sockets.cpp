#include "pkg/procfs/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/procfs/parse.h"
#include "pkg/procfs/proc_fs.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::procfs {
namespace {

constexpr std::string_view kSocketPrefix = "socket:[";

using strutil::HexDigit;
using strutil::IsSpace;
using strutil::NextLine;

// The index of the first white-space character of `line` at or after `i`, or
// line.size(). Table lines are mostly long hexadecimal words, so eight bytes
// are tested at a time for a byte below '!' (every white-space character is
// one); a control character that is not white space is stepped over.
inline size_t WordEnd(std::string_view line, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    while (i + 8 <= line.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, line.data() + i, 8);
      // High bit set in each byte below 0x21; exact up to the first such byte.
      uint64_t low = (chunk - 0x21 * kOnes) & ~chunk & kHighs;
      if (low == 0) {
        i += 8;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(low)) / 8;
      if (IsSpace(line[i])) return i;
      ++i;
    }
  }
  while (i < line.size() && !IsSpace(line[i])) ++i;
  return i;
}

// Stores the first `N` white-space separated words of `line`; returns how
// many words the line has, counting at most N + 1.
template <size_t N>
size_t FirstWords(std::string_view line, std::array<std::string_view, N>& words) {
  size_t count = 0, i = 0;
  while (count <= N) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t begin = i;
    i = WordEnd(line, i);
    if (count < N) words[count] = line.substr(begin, i - begin);
    ++count;
  }
  return count;
}

void AppendNumber(std::string& out, unsigned value, int base) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, end);
}

std::string Dotted(const uint8_t* bytes, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += '.';
    AppendNumber(text, bytes[i], 10);
  }
  return text;
}

// RFC 5952: lower-case groups without leading zeros, the first longest run of
// two or more zero groups written as "::".
std::string IPv6Text(const uint8_t* bytes) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  int runStart = -1, runLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLen && j - i >= 2) runStart = i, runLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      i += runLen - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    AppendNumber(text, groups[i], 16);
  }
  return text;
}

}  // namespace

InodeFds ReadSocketFds(const std::string& fdDir) {
  std::vector<InodeFds::Entry> fds;
  int dirFd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return InodeFds();
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return InodeFds();
  }
  char target[PATH_MAX];
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A directory that cannot be listed counts as one without sockets.
      if (errno != 0) fds.clear();
      break;
    }
    // Checked first: "." and ".." need no readlink to be passed over.
    auto fd = ParseUint64(entry->d_name);
    if (!fd || *fd > UINT32_MAX) continue;
    ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target);
    // A target that fills the buffer may be cut short: treated as unreadable.
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with(kSocketPrefix) || link.size() <= kSocketPrefix.size()) continue;
    std::string_view inode =
        link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1);
    fds.emplace_back(std::string(inode), static_cast<uint32_t>(*fd));
  }
  ::closedir(dir);
  return InodeFds(std::move(fds));
}

InodeFds::InodeFds(std::vector<Entry> list) : entries(std::move(list)) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  for (const Entry& entry : entries) filter |= filterBit(entry.first);
}

uint64_t InodeFds::filterBit(std::string_view inode) {
  // Inode numbers differ most in their last digits.
  uint64_t hash = inode.size();
  for (size_t i = inode.size() > 4 ? inode.size() - 4 : 0; i < inode.size(); ++i) {
    hash = hash * 31 + static_cast<unsigned char>(inode[i]);
  }
  return uint64_t{1} << (hash % 64);
}

std::span<const InodeFds::Entry> InodeFds::Find(std::string_view inode) const {
  if ((filter & filterBit(inode)) == 0) return {};
  auto less = [](const Entry& entry, std::string_view key) { return entry.first < key; };
  auto first = std::lower_bound(entries.begin(), entries.end(), inode, less);
  auto last = first;
  while (last != entries.end() && last->first == inode) ++last;
  return {first, last};
}

std::string_view TCPStateWord(std::string_view code) {
  static constexpr std::string_view kWords[] = {
      "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
      "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  static constexpr std::string_view kCodes[] = {"01", "02", "03", "04", "05", "06",
                                                "07", "08", "09", "0A", "0B"};
  for (size_t i = 0; i < std::size(kCodes); ++i) {
    if (code == kCodes[i]) return kWords[i];
  }
  return "";
}

std::optional<Addr> DecodeAddr(std::string_view word, bool ipv6) {
  size_t colon = word.find(':');
  if (colon == std::string_view::npos || word.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view hexIP = word.substr(0, colon), hexPort = word.substr(colon + 1);
  if (hexPort.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : hexPort) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(digit);
    if (port > 0xFFFF) return std::nullopt;
  }
  // 32 bytes is twice the longest address; longer words are not addresses.
  if (hexIP.size() % 2 != 0 || hexIP.size() > 64) return std::nullopt;
  uint8_t bytes[32];
  size_t n = hexIP.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    int high = HexDigit(hexIP[2 * i]), low = HexDigit(hexIP[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (!ipv6) {
    std::reverse(bytes, bytes + n);
    return Addr{Dotted(bytes, n), port};
  }
  if (n != 16) return std::nullopt;
  for (size_t g = 0; g < 16; g += 4) std::reverse(bytes + g, bytes + g + 4);
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(bytes, bytes + 12, kMappedPrefix)) return Addr{Dotted(bytes + 12, 4), port};
  return Addr{IPv6Text(bytes), port};
}

size_t SocketCollector::KeyHash::operator()(size_t i) const {
  const ProcessSocket& s = (*Sockets)[i];
  std::hash<std::string_view> text;
  size_t h = text(s.Laddr.IP);
  for (size_t part : {text(s.Raddr.IP), text(s.Status), size_t{s.Laddr.Port}, size_t{s.Raddr.Port},
                      size_t{s.Type}}) {
    h = h * 31 + part;
  }
  return h;
}

bool SocketCollector::KeyEq::operator()(size_t a, size_t b) const {
  const ProcessSocket& x = (*Sockets)[a];
  const ProcessSocket& y = (*Sockets)[b];
  return x.Type == y.Type && x.Laddr == y.Laddr && x.Raddr == y.Raddr && x.Status == y.Status;
}

void SocketCollector::Add(ProcessSocket socket) {
  sockets.push_back(std::move(socket));
  if (!kept.insert(sockets.size() - 1).second) sockets.pop_back();
}

std::vector<ProcessSocket> SocketCollector::Take() {
  kept.clear();
  return std::move(sockets);
}

std::optional<InetWords> SplitInetLine(std::string_view line) {
  std::array<std::string_view, 10> words;
  if (FirstWords(line, words) < 10) return std::nullopt;
  return InetWords{words[1], words[2], words[3], words[9]};
}

std::optional<UnixWords> SplitUnixLine(std::string_view line) {
  std::array<std::string_view, 8> words;
  size_t count = FirstWords(line, words);
  if (count < 7) return std::nullopt;
  // A socket's name may hold line feeds, so a line can be forged by any
  // process; one that does not read is passed over like a short line.
  auto type = ParseUint64(words[4]);
  if (!type || *type > UINT32_MAX) return std::nullopt;
  return UnixWords{static_cast<uint32_t>(*type), words[6],
                   count == 8 ? words[7] : std::string_view()};
}

std::optional<ProcessSocket> InetSocket(const InetWords& words, const InetTable& table,
                                        uint32_t fd) {
  auto laddr = DecodeAddr(words.Local, table.IPv6);
  auto raddr = DecodeAddr(words.Remote, table.IPv6);
  if (!laddr || !raddr) return std::nullopt;
  std::string_view status = table.TCP ? TCPStateWord(words.State) : "NONE";
  return ProcessSocket{
      fd, table.Family, table.Type, std::move(*laddr), std::move(*raddr), std::string(status)};
}

ProcessSocket UnixSocket(const UnixWords& words, uint32_t fd) {
  return ProcessSocket{fd, 1, words.Type, Addr{std::string(words.Path), 0}, Addr{}, "NONE"};
}

void ParseInetTable(std::string_view text, const InetTable& table, const InodeFds& fds,
                    SocketCollector& out) {
  NextLine(text);  // the header
  while (!text.empty()) {
    auto words = SplitInetLine(NextLine(text));
    if (!words) continue;
    auto owners = fds.Find(words->Inode);
    if (owners.empty()) continue;  // another process's socket, or none's
    if (auto socket = InetSocket(*words, table, owners.front().second)) out.Add(std::move(*socket));
  }
}

void ParseUnixTable(std::string_view text, const InodeFds& fds, SocketCollector& out) {
  NextLine(text);  // the header
  while (!text.empty()) {
    auto words = SplitUnixLine(NextLine(text));
    if (!words) continue;
    for (const auto& [inode, fd] : fds.Find(words->Inode)) out.Add(UnixSocket(*words, fd));
  }
}

Error ReadSocketTables(const std::string& netDir, std::string& buf,
                       const std::function<void(size_t table, std::string_view text)>& visit) {
  for (size_t table = 0; table <= kUnixTable; ++table) {
    std::string path = netDir + "/" + (table < kUnixTable ? kInetTables[table].File : "unix");
    auto [text, err] = ReadFile(path, buf);
    // Examined only on failure, which saves a call per table in the usual case.
    if (err && table < kUnixTable && kInetTables[table].IPv6 && !Exists(path)) continue;
    if (err) return err;
    visit(table, text);
  }
  return Error();
}

Result<std::vector<ProcessSocket>> ReadConnections(const std::string& netDir, const InodeFds& fds,
                                                   std::string& buf) {
  SocketCollector out;
  Error err = ReadSocketTables(netDir, buf, [&](size_t table, std::string_view text) {
    if (table < kUnixTable) {
      ParseInetTable(text, kInetTables[table], fds, out);
    } else {
      ParseUnixTable(text, fds, out);
    }
  });
  if (err) return {{}, err};
  return {out.Take(), Error()};
}

Result<std::vector<ProcessSocket>> Connections(const FS& fs, int32_t pid) {
  std::string dir = fs.ProcRoot() + "/" + std::to_string(pid);
  InodeFds fds = ReadSocketFds(dir + "/fd");
  if (fds.empty()) return {{}, Error()};
  // Tables hold every socket of the namespace: one buffer per thread keeps
  // their reading free of allocations after the first.
  thread_local std::string buf;
  return ReadConnections(dir + "/net", fds, buf);
}

}  // namespace opsagent::procfs
