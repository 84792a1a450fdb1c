/*
 * Renders a text table by measuring each column at its widest header or cell and narrowing Shrinks
 * columns until the total fits `width`. FormatLine then cuts, aligns and joins each line.
 */
#include "cli/console/table.h"

#include <algorithm>

#include "cli/console/text.h"

namespace opsagent::console {
namespace {

constexpr size_t kGap = 2;

std::string FormatLine(const std::vector<Column>& columns, const std::vector<std::string>& cells,
                       const std::vector<size_t>& widths, size_t width) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Missing cells in a short row print as empty, and cells beyond the last column are dropped.
    std::string cell = i < cells.size() ? Truncate(cells[i], widths[i]) : std::string();
    bool last = i + 1 == columns.size();
    if (i > 0) line.append(kGap, ' ');
    // A left-aligned last column is not padded, because that padding would only be trimmed off
    // below.
    line += last && columns[i].Left ? cell : Pad(cell, widths[i], columns[i].Left);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (width > 0) line = Truncate(line, width);
  return line + "\n";
}

}  // namespace

std::string FormatTable(const std::vector<Column>& columns,
                        const std::vector<std::vector<std::string>>& rows, size_t width) {
  std::vector<size_t> widths;
  for (const Column& c : columns) widths.push_back(DisplayWidth(c.Header));
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  size_t total = kGap * (columns.empty() ? 0 : columns.size() - 1);
  for (size_t w : widths) total += w;
  for (size_t i = 0; i < columns.size() && width > 0 && total > width; ++i) {
    if (!columns[i].Shrinks) continue;
    size_t floor = DisplayWidth(columns[i].Header);
    // Widths start at the header width, so the subtraction cannot wrap. For example, widths 5, 10
    // and 4 plus two gaps of 2 total 23; at width 20, a shrinking second column with header 4
    // gives min(3, 6) = 3.
    size_t give = std::min(total - width, widths[i] - floor);
    widths[i] -= give;
    total -= give;
  }
  std::vector<std::string> headers;
  for (const Column& c : columns) headers.push_back(c.Header);
  std::string out = FormatLine(columns, headers, widths, width);
  for (const auto& row : rows) out += FormatLine(columns, row, widths, width);
  return out;
}

}  // namespace opsagent::console
