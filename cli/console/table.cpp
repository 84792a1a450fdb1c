#include "cli/console/table.h"

#include <algorithm>

#include "cli/console/text.h"

namespace opsagent::console {
namespace {

constexpr size_t kGap = 2;

}  // namespace

std::string FormatTable(const std::vector<Column>& columns,
                        const std::vector<std::vector<std::string>>& rows, size_t width) {
  return TableStream(columns, width).Add(rows);
}

TableStream::TableStream(std::vector<Column> cols, size_t lineWidth)
    : columns(std::move(cols)), width(lineWidth) {
  for (const Column& c : columns) widths.push_back(DisplayWidth(c.Header));
}

void TableStream::Widen(size_t i, size_t cells) {
  if (i < widths.size()) widths[i] = std::max(widths[i], cells);
}

size_t TableStream::total() const {
  size_t sum = kGap * (columns.empty() ? 0 : columns.size() - 1);
  for (size_t w : widths) sum += w;
  return sum;
}

std::string TableStream::line(const std::vector<std::string>& cells) const {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string cell = i < cells.size() ? Truncate(cells[i], widths[i]) : std::string();
    bool last = i + 1 == columns.size();
    if (i > 0) out.append(kGap, ' ');
    out += last && columns[i].Left ? cell : Pad(cell, widths[i], columns[i].Left);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (width > 0) out = Truncate(out, width);
  return out + "\n";
}

std::string TableStream::Add(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  if (!started) {
    for (const auto& row : rows) {
      for (size_t i = 0; i < columns.size() && i < row.size(); ++i) Widen(i, DisplayWidth(row[i]));
    }
    for (size_t i = 0; i < columns.size() && width > 0 && total() > width; ++i) {
      if (!columns[i].Shrinks) continue;
      size_t floor = DisplayWidth(columns[i].Header);
      widths[i] -= std::min(total() - width, widths[i] - floor);
    }
    std::vector<std::string> headers;
    for (const Column& c : columns) headers.push_back(c.Header);
    out = line(headers);
    started = true;
  } else {
    for (const auto& row : rows) {
      for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
        size_t cells = DisplayWidth(row[i]);
        if (cells <= widths[i]) continue;
        if (!columns[i].Shrinks) {
          widths[i] = cells;
        } else {
          size_t room = width == 0 ? cells : width > total() ? width - total() : 0;
          widths[i] += std::min(room, cells - widths[i]);
        }
      }
    }
  }
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace opsagent::console
