#include "pkg/procfs/socket_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace opsagent::procfs {
namespace {

// Inode texts ordered shorter first, then bytewise: decimal numbers then
// compare by value, and the comparison mostly ends at the lengths.
int CompareInodes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return std::memcmp(a.data(), b.data(), a.size());
}

}  // namespace

Result<SocketIndex> SocketIndex::Read(const std::string& netDir, std::string& buf) {
  SocketIndex index;
  Error err = ReadSocketTables(
      netDir, buf, [&index](size_t table, std::string_view text) { index.add(table, text); });
  if (err) return {SocketIndex(), err};
  std::sort(index.lines_.begin(), index.lines_.end(),
            [&index](const Line& a, const Line& b) { return index.before(a, b); });
  return {std::move(index), Error()};
}

void SocketIndex::add(size_t table, std::string_view text) {
  size_t end = text.find('\n');  // the header
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find('\n');
    std::string_view line = text.substr(0, end);
    Line entry{
        words_.size(), static_cast<uint32_t>(lines_.size()), 0, {}, static_cast<uint8_t>(table)};
    std::string_view kept[4];
    if (table < kUnixTable) {
      auto words = SplitInetLine(line);
      if (!words) continue;
      kept[0] = words->inode, kept[1] = words->local, kept[2] = words->remote,
      kept[3] = words->state;
    } else {
      auto words = SplitUnixLine(line);
      if (!words) continue;
      entry.type = words->type;
      kept[0] = words->inode, kept[1] = words->path;
    }
    for (size_t i = 0; i < 4; ++i) {
      entry.len[i] = static_cast<uint32_t>(kept[i].size());
      words_ += kept[i];
    }
    lines_.push_back(entry);
  }
}

std::string_view SocketIndex::word(const Line& line, size_t i) const {
  size_t at = line.at;
  for (size_t j = 0; j < i; ++j) at += line.len[j];
  return std::string_view(words_).substr(at, line.len[i]);
}

bool SocketIndex::before(const Line& a, const Line& b) const {
  int order = CompareInodes(inode(a), inode(b));
  return order != 0 ? order < 0 : a.seq < b.seq;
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
    auto first = std::partition_point(lines_.begin(), lines_.end(), [&](const Line& line) {
      return CompareInodes(inode(line), wanted) < 0;
    });
    for (auto line = first; line != lines_.end() && inode(*line) == wanted; ++line) {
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
      InetWords words{word(line, 1), word(line, 2), word(line, 3), inode(line)};
      auto socket = InetSocket(words, kInetTables[line.table], hit.fds.front().second);
      if (socket) out.Add(std::move(*socket));
    } else {
      UnixWords words{line.type, inode(line), word(line, 1)};
      for (const auto& [inode, fd] : hit.fds) out.Add(UnixSocket(words, fd));
    }
  }
  return out.Take();
}

}  // namespace opsagent::procfs
