/*
 * Builds a per-namespace index of socket lines and answers per-process lookups from it. Read
 * passes each table's text to add, which keeps each qualifying line as a fixed-size Line whose
 * words are packed into one shared string, then sorts the lines by compare. Match searches that
 * order once for each distinct inode a process holds. It then puts the hits back in reading order
 * by Seq and builds records as ParseInetTable and ParseUnixTable would, with SocketCollector
 * dropping duplicates.
 */
#include "pkg/procfs/socket_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace opsagent::procfs {
namespace {

// Bytes past the end count as zero, so "1001" gives 0x3130303100000000. Because shorter texts are
// padded this way, compare must check the length before the key.
uint64_t InodeKey(std::string_view inode) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < inode.size() ? static_cast<unsigned char>(inode[i]) : 0u);
  }
  return key;
}

}  // namespace

Result<SocketIndex> SocketIndex::Read(const std::string& netDir, std::string& buf) {
  SocketIndex index;
  Error err = ReadSocketTables(
      netDir, buf, [&index](size_t table, std::string_view text) { index.add(table, text); });
  // A failed read returns an empty index, not the lines read before the failure.
  if (err) return {SocketIndex(), err};
  // std::sort is not stable. Seq is unique per line, so ties on the inode fall back to reading
  // order and the result is deterministic.
  std::sort(index.lines.begin(), index.lines.end(), [&index](const Line& a, const Line& b) {
    int order = index.compare(a, index.inode(b), b.Key);
    return order != 0 ? order < 0 : a.Seq < b.Seq;
  });
  return {std::move(index), Error()};
}

void SocketIndex::add(size_t table, std::string_view text) {
  size_t end = text.find('\n');  // the header
  while (end != std::string_view::npos) {
    // Each pass drops the line just handled. The piece after the last line feed is still offered
    // to the splitters, which reject it when it is empty.
    text.remove_prefix(end + 1);
    end = text.find('\n');
    std::string_view line = text.substr(0, end);
    Line entry{};
    // Slots left unset stay empty, so a unix line stores zero-length third and fourth words.
    std::string_view kept[4];
    if (table < kUnixTable) {
      auto inetLine = SplitInetLine(line);
      if (!inetLine) continue;
      kept[0] = inetLine->Inode, kept[1] = inetLine->Local, kept[2] = inetLine->Remote,
      kept[3] = inetLine->State;
    } else {
      auto unixLine = SplitUnixLine(line);
      if (!unixLine) continue;
      entry.Type = unixLine->Type;
      kept[0] = unixLine->Inode, kept[1] = unixLine->Path;
    }
    entry.Key = InodeKey(kept[0]);
    // At is taken before the words are appended, so it points at this line's inode.
    entry.At = words.size();
    // Seq counts only kept lines, across every table in reading order, so a larger Seq always
    // means a later table or a later line.
    entry.Seq = static_cast<uint32_t>(lines.size());
    entry.Table = static_cast<uint8_t>(table);
    for (size_t i = 0; i < 4; ++i) {
      entry.Len[i] = static_cast<uint32_t>(kept[i].size());
      words += kept[i];
    }
    lines.push_back(entry);
  }
}

std::string_view SocketIndex::word(const Line& line, size_t i) const {
  size_t at = line.At;
  // The words are contiguous. For example, word 2 starts at At + Len[0] + Len[1].
  for (size_t j = 0; j < i; ++j) at += line.Len[j];
  return std::string_view(words).substr(at, line.Len[i]);
}

int SocketIndex::compare(const Line& line, std::string_view inode, uint64_t key) const {
  if (line.Len[0] != inode.size()) return line.Len[0] < inode.size() ? -1 : 1;
  if (line.Key != key) return line.Key < key ? -1 : 1;
  // With equal length and key, a text of at most 8 bytes is fully compared. Otherwise only the
  // bytes past the first 8 remain.
  if (inode.size() <= 8) return 0;
  return std::memcmp(words.data() + line.At + 8, inode.data() + 8, inode.size() - 8);
}

std::vector<ProcessSocket> SocketIndex::Match(const InodeFds& fds) const {
  // Each line of the process with the descriptors recorded under its inode.
  struct Hit {
    const Line* Found;
    std::span<const InodeFds::Entry> Fds;
  };
  std::vector<Hit> hits;
  std::span<const InodeFds::Entry> entries = fds.Entries();
  // Entries are sorted by inode, so the descriptors of one inode are adjacent, and j stops just
  // past them.
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].first == entries[i].first) ++j;
    std::string_view wanted = entries[i].first;
    uint64_t key = InodeKey(wanted);
    // partition_point needs lines ordered by compare, which is the order Read leaves them in.
    auto first = std::partition_point(lines.begin(), lines.end(), [&](const Line& line) {
      return compare(line, wanted, key) < 0;
    });
    for (auto line = first; line != lines.end() && compare(*line, wanted, key) == 0; ++line) {
      hits.push_back(Hit{&*line, entries.subspan(i, j - i)});
    }
    i = j;
  }
  // Hits arrive grouped by inode. Sorting by Seq restores table and file order, so the collector
  // keeps the same first record that ReadConnections would.
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return a.Found->Seq < b.Found->Seq; });
  SocketCollector out;
  for (const Hit& hit : hits) {
    const Line& line = *hit.Found;
    if (line.Table < kUnixTable) {
      InetWords inetWords{word(line, 1), word(line, 2), word(line, 3), inode(line)};
      // Only the inode's first descriptor is used, as in ParseInetTable, while a unix line yields
      // one record per descriptor.
      auto socket = InetSocket(inetWords, kInetTables[line.Table], hit.Fds.front().second);
      if (socket) out.Add(std::move(*socket));
    } else {
      UnixWords unixWords{line.Type, inode(line), word(line, 1)};
      for (const auto& [inode, fd] : hit.Fds) out.Add(UnixSocket(unixWords, fd));
    }
  }
  return out.Take();
}

}  // namespace opsagent::procfs
