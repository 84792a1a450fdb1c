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

// A table printed a few rows at a time, as they come, laid out as
// FormatTable does: the header and the first rows set the widths of the
// columns. A later cell wider than its column widens the column from then
// on; the shrinking column widens only while the table still fits `lineWidth`,
// and its cells are cut otherwise. Used by one thread.
class TableStream {
 public:
  TableStream(std::vector<Column> columns, size_t lineWidth);
  // Makes column `i` at least `cells` wide; before the first rows.
  void Widen(size_t i, size_t cells);
  // The lines of `rows`, after the header when they are the first.
  std::string Add(const std::vector<std::vector<std::string>>& rows);
  // True once the header has been given out.
  bool Started() const { return started; }

 private:
  size_t total() const;
  std::string line(const std::vector<std::string>& cells) const;

  const std::vector<Column> columns;
  const size_t width;
  std::vector<size_t> widths;
  bool started = false;
};

}  // namespace opsagent::console
