// The lines of the kernel's socket tables, on arbitrary text. The first byte
// chooses the table (0 tcp, 1 tcp6, 2 udp, 3 udp6, 4 unix) or, for 5, reads
// the rest as one address word of each kind; the rest is the table, header
// line first. Every word of decimal digits counts as an inode the process
// holds, so that lines become records.
//
// Properties: each record carries its table's family, type and kind of
// status, a descriptor recorded for it, and addresses whose text stands for
// the bytes of the word (checked against inet_pton); no two records are
// alike in type, addresses and status.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/procfs/sockets.h"
#include "pkg/strutil/strutil.h"

namespace {

using namespace opsagent;
using fuzz::Check;

// The bytes of an address word's hexadecimal part, as the kernel stores
// them; nullopt when it is not pairs of hexadecimal digits.
std::optional<std::vector<uint8_t>> HexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = strutil::HexDigit(hex[i]), low = strutil::HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool IsDotted(const std::string& text, const uint8_t* bytes, size_t n) {
  std::string want;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) want += '.';
    want += std::to_string(bytes[i]);
  }
  return text == want;
}

// The text of an IPv6 address in the canonical form: lower case, no
// leading zeros in a group, at most one "::".
bool LooksCanonical(const std::string& text) {
  if (text.find_first_not_of("0123456789abcdef:") != std::string::npos) return false;
  size_t first = text.find("::");
  if (first != std::string::npos && text.find("::", first + 1) != std::string::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool groupStart = i == 0 || text[i - 1] == ':';
    if (groupStart && text[i] == '0' && i + 1 < text.size() && text[i + 1] != ':') return false;
  }
  return true;
}

// Checks DecodeAddr on `word` against the bytes the word spells.
void CheckAddr(std::string_view word, bool ipv6) {
  std::optional<procfs::Addr> addr = procfs::DecodeAddr(word, ipv6);
  size_t colon = word.find(':');
  if (!addr) return;
  Check(colon != std::string_view::npos, "a decoded word has a colon");
  std::optional<std::vector<uint8_t>> bytes = HexBytes(word.substr(0, colon));
  Check(bytes.has_value(), "a decoded word spells bytes");
  Check(addr->Port <= 0xFFFF, "a port fits 16 bits");
  std::vector<uint8_t>& b = *bytes;
  if (!ipv6) {
    std::reverse(b.begin(), b.end());
    Check(IsDotted(addr->IP, b.data(), b.size()), "an IPv4 table address is its bytes reversed");
    return;
  }
  Check(b.size() == 16, "an IPv6 address has 16 bytes");
  for (size_t g = 0; g < 16; g += 4) std::reverse(b.begin() + g, b.begin() + g + 4);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    Check(IsDotted(addr->IP, b.data() + 12, 4), "a mapped address is written dotted");
    return;
  }
  uint8_t parsed[16];
  Check(inet_pton(AF_INET6, addr->IP.c_str(), parsed) == 1, "an IPv6 text reads back");
  Check(std::memcmp(parsed, b.data(), 16) == 0, "an IPv6 text stands for its bytes");
  Check(LooksCanonical(addr->IP), "an IPv6 text is in canonical form");
}

// Every word of decimal digits, as an inode held through one or two
// descriptors numbered from 3 on; `nextFd` receives the number after the last.
procfs::InodeFds HeldInodes(std::string_view text, uint32_t& nextFd) {
  std::vector<procfs::InodeFds::Entry> entries;
  uint32_t& fd = nextFd;
  fd = 3;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && strutil::IsSpace(text[i])) ++i;
    size_t begin = i;
    while (i < text.size() && !strutil::IsSpace(text[i])) ++i;
    std::string_view word = text.substr(begin, i - begin);
    if (word.empty() || word.size() > 20 ||
        word.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    entries.emplace_back(std::string(word), fd++);
    if (fd % 3 == 0) entries.emplace_back(std::string(word), fd++);
  }
  return procfs::InodeFds(std::move(entries));
}

bool IsTCPStateWord(std::string_view word) {
  static const std::string_view kCodes[] = {"01", "02", "03", "04", "05", "06",
                                            "07", "08", "09", "0A", "0B"};
  for (std::string_view code : kCodes) {
    if (procfs::TCPStateWord(code) == word) return true;
  }
  return word.empty();
}

void CheckRecords(const std::vector<procfs::ProcessSocket>& records, uint32_t family, uint32_t type,
                  bool tcp, uint32_t nextFd) {
  for (size_t i = 0; i < records.size(); ++i) {
    const procfs::ProcessSocket& s = records[i];
    Check(s.Family == family, "a record has its table's family");
    Check(s.Fd >= 3 && s.Fd < nextFd, "a record's descriptor was recorded");
    if (family == 1) {
      Check(s.Status == "NONE" && s.Raddr == procfs::Addr{} && s.Laddr.Port == 0,
            "a unix record has no remote end and no port");
    } else {
      Check(s.Type == type, "a record has its table's type");
      Check(tcp ? IsTCPStateWord(s.Status) : s.Status == "NONE",
            "a record has its table's kind of status");
    }
    for (size_t j = 0; j < i; ++j) {
      const procfs::ProcessSocket& t = records[j];
      Check(!(s.Type == t.Type && s.Laddr == t.Laddr && s.Raddr == t.Raddr && s.Status == t.Status),
            "no two records are alike");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  unsigned choice = data[0] % 6;
  if (choice == 5) {
    if (text.size() > 200) return 0;
    CheckAddr(text, false);
    CheckAddr(text, true);
    return 0;
  }
  uint32_t nextFd = 3;
  procfs::InodeFds fds = HeldInodes(text, nextFd);
  procfs::SocketCollector out;
  if (choice < 4) {
    procfs::ParseInetTable(text, procfs::kInetTables[choice], fds, out);
  } else {
    (void)procfs::ParseUnixTable(text, fds, out);
  }
  std::vector<procfs::ProcessSocket> records = out.Take();
  // Quadratic, so only for the tables of a few hundred records.
  if (records.size() > 500) records.resize(500);
  if (choice < 4) {
    CheckRecords(records, procfs::kInetTables[choice].Family, procfs::kInetTables[choice].Type,
                 procfs::kInetTables[choice].TCP, nextFd);
  } else {
    CheckRecords(records, 1, 0, false, nextFd);
  }
  return 0;
}
