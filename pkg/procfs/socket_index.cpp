#include "pkg/procfs/socket_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace opsagent::procfs {
namespace {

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
  if (err) return {SocketIndex(), err};
  std::sort(index.lines.begin(), index.lines.end(), [&index](const Line& a, const Line& b) {
    int order = index.compare(a, index.inode(b), b.key);
    return order != 0 ? order < 0 : a.seq < b.seq;
  });
  return {std::move(index), Error()};
}

void SocketIndex::add(size_t table, std::string_view text) {
  size_t end = text.find('\n');  // the header
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find('\n');
    std::string_view line = text.substr(0, end);
    Line entry{};
    std::string_view kept[4];
    if (table < kUnixTable) {
      auto inetLine = SplitInetLine(line);
      if (!inetLine) continue;
      kept[0] = inetLine->inode, kept[1] = inetLine->local, kept[2] = inetLine->remote,
      kept[3] = inetLine->state;
    } else {
      auto unixLine = SplitUnixLine(line);
      if (!unixLine) continue;
      entry.type = unixLine->type;
      kept[0] = unixLine->inode, kept[1] = unixLine->path;
    }
    entry.key = InodeKey(kept[0]);
    entry.at = words.size();
    entry.seq = static_cast<uint32_t>(lines.size());
    entry.table = static_cast<uint8_t>(table);
    for (size_t i = 0; i < 4; ++i) {
      entry.len[i] = static_cast<uint32_t>(kept[i].size());
      words += kept[i];
    }
    lines.push_back(entry);
  }
}

std::string_view SocketIndex::word(const Line& line, size_t i) const {
  size_t at = line.at;
  for (size_t j = 0; j < i; ++j) at += line.len[j];
  return std::string_view(words).substr(at, line.len[i]);
}

int SocketIndex::compare(const Line& line, std::string_view inode, uint64_t key) const {
  if (line.len[0] != inode.size()) return line.len[0] < inode.size() ? -1 : 1;
  if (line.key != key) return line.key < key ? -1 : 1;
  if (inode.size() <= 8) return 0;
  return std::memcmp(words.data() + line.at + 8, inode.data() + 8, inode.size() - 8);
}

std::vector<ProcessSocket> SocketIndex::Match(const InodeFds& fds) const {
  // Each line of the process with the descriptors recorded under its inode.
  struct Hit {
    const Line* line;
    std::span<const InodeFds::Entry> fds;
  };
  std::vector<Hit> hits;
  std::span<const InodeFds::Entry> entries = fds.Entries();
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].first == entries[i].first) ++j;
    std::string_view wanted = entries[i].first;
    uint64_t key = InodeKey(wanted);
    auto first = std::partition_point(lines.begin(), lines.end(), [&](const Line& line) {
      return compare(line, wanted, key) < 0;
    });
    for (auto line = first; line != lines.end() && compare(*line, wanted, key) == 0; ++line) {
      hits.push_back(Hit{&*line, entries.subspan(i, j - i)});
    }
    i = j;
  }
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return a.line->seq < b.line->seq; });
  SocketCollector out;
  for (const Hit& hit : hits) {
    const Line& line = *hit.line;
    if (line.table < kUnixTable) {
      InetWords inetWords{word(line, 1), word(line, 2), word(line, 3), inode(line)};
      auto socket = InetSocket(inetWords, kInetTables[line.table], hit.fds.front().second);
      if (socket) out.Add(std::move(*socket));
    } else {
      UnixWords unixWords{line.type, inode(line), word(line, 1)};
      for (const auto& [inode, fd] : hit.fds) out.Add(UnixSocket(unixWords, fd));
    }
  }
  return out.Take();
}

}  // namespace opsagent::procfs
