// Plain-text tables that fit the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace opsagent::console {

struct Column {
  std::string Header;
  bool Left = true;      // aligned left (text) or right (numbers)
  bool Shrinks = false;  // gives up width when the table is too wide
};

// Lays out `rows` (printable cells, one per column) under the headers, two
// blanks between columns, each line ending in a line feed with no blanks
// before it. Widths are counted in terminal cells (text.h). When `width` is
// not 0 and the table is wider, the shrinking column is narrowed, down to the
// width of its header, and its cells are cut with "…"; a line still wider
// than `width` is cut with "…" at `width` cells, so that no line is ever
// wider than the terminal.
std::string FormatTable(const std::vector<Column>& columns,
                        const std::vector<std::vector<std::string>>& rows, size_t width);

}  // namespace opsagent::console
