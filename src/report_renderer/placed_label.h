// A label once its range has been found in the source text: the lines and
// characters it starts and ends at, where those stand on screen, and, for a
// label over several lines, its slot in the left margin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report_renderer/source_index.h"

namespace tarnvel::report {

struct PlacedLabel {
  size_t order = 0;                  // position among the report's labels
  std::vector<std::string> message;  // display lines; empty when the label has no message
  size_t first_line = 0;
  size_t last_line = 0;
  uint64_t first_char = 0;  // within first_line (or kLineEnd)
  uint64_t last_char = 0;   // within last_line (or kLineEnd)
  CellSpan first_cell;
  CellSpan last_cell;
  size_t slot = 0;  // margin slot, for labels over several lines

  bool multi_line() const { return first_line != last_line; }
  bool has_message() const { return !message.empty(); }
};

}  // namespace tarnvel::report
