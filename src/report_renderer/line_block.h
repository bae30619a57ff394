// Drawing one source line of a report with the rows under it: underlines and
// messages of the labels on that line, and the margin lines and arrows of the
// labels that run over several lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report_renderer/placed_label.h"
#include "report_renderer/report.h"
#include "report_renderer/source_index.h"
#include "report_renderer/styled_text.h"
#include "support/result.h"

namespace tarnvel::report {

// Bounds that keep a pathological report from exhausting memory; a report
// that would exceed them is refused, never cut short.
inline constexpr size_t kMaxReportBytes = size_t{8} << 20;
inline constexpr size_t kMaxRowWidth = size_t{1} << 20;

struct ReportFrame {
  ReportKind kind = ReportKind::Error;
  size_t gutter_width = 1;  // digits of the largest line number shown
  size_t slot_count = 0;    // margin slots for labels over several lines
  size_t out_start = 0;     // where this report began in the output, for the size bound
};

// Columns between the gutter bar and the source text.
size_t margin_width(size_t slot_count);

// The gutter of a row: the line number (when given) and the bar.
void write_gutter(StyledLine& line, const ReportFrame& frame, const size_t* line_number, char32_t bar);

struct BlockLine {
  size_t number = 0;  // 0-based
  std::string_view visible;
  LineMeasure measure;
};

// `singles`: labels on this line only; `starts` and `ends`: labels over
// several lines that begin or finish here; `slot_owners`: for each margin
// slot, the label over several lines that holds it at this line (starting,
// passing or ending here), or null.
Status draw_line_block(const ReportFrame& frame, const BlockLine& line, const std::vector<const PlacedLabel*>& singles,
                       const std::vector<const PlacedLabel*>& starts, const std::vector<const PlacedLabel*>& ends,
                       const std::vector<const PlacedLabel*>& slot_owners, std::string& out);

// The row that stands for source lines left out, continuing the margin lines
// of the labels that pass them.
void draw_gap_row(const ReportFrame& frame, const std::vector<const PlacedLabel*>& slot_owners, std::string& out);

}  // namespace tarnvel::report
