// Drawing a whole report: the heading, the location line, one block per
// source line that the labels touch (with a gap row where lines are left
// out), the notes and the closing line.
#include <algorithm>
#include <queue>

#include "report_renderer/display_text.h"
#include "report_renderer/line_block.h"
#include "report_renderer/placed_label.h"
#include "report_renderer/report.h"
#include "report_renderer/source_index.h"
#include "report_renderer/styled_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel::report {

namespace {

// Lines inside a label over several lines are shown when at most this many
// separate two lines that are shown anyway; longer runs become a gap row.
constexpr size_t kShownInteriorLines = 3;

std::string_view kind_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::Error:
      return "error";
    case ReportKind::Warning:
      return "warning";
    case ReportKind::Advice:
      return "advice";
  }
  return "error";
}

// The first and last character a label covers. An empty or reversed range
// stands for the one character at its start; a range past the end of the
// text stays past it (both offsets at or after `char_count`), and one that
// runs past the end is cut at it.
std::pair<uint64_t, uint64_t> covered_chars(CharRange range, uint64_t char_count) {
  const uint64_t first = range.start;
  if (first >= char_count) return {first, first};
  const uint64_t end = range.end > first ? range.end : first + 1;
  return {first, std::min(end, char_count) - 1};
}

// Gives every label over several lines a margin slot, outer labels (earlier
// start, later end) to the left; labels that share a line never share a slot.
size_t assign_slots(std::vector<PlacedLabel>& labels) {
  std::vector<PlacedLabel*> multi;
  for (PlacedLabel& label : labels)
    if (label.multi_line()) multi.push_back(&label);
  std::stable_sort(multi.begin(), multi.end(), [](const PlacedLabel* a, const PlacedLabel* b) {
    if (a->first_line != b->first_line) return a->first_line < b->first_line;
    return a->last_line > b->last_line;
  });
  using Busy = std::pair<size_t, size_t>;  // last line, slot
  std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> free_slots;
  size_t slot_count = 0;
  for (PlacedLabel* label : multi) {
    while (!busy.empty() && busy.top().first < label->first_line) {
      free_slots.push(busy.top().second);
      busy.pop();
    }
    if (free_slots.empty()) {
      label->slot = slot_count++;
    } else {
      label->slot = free_slots.top();
      free_slots.pop();
    }
    busy.emplace(label->last_line, label->slot);
  }
  return slot_count;
}

// The lines drawn: every line a label starts or ends on, and the lines inside
// a label over several lines where few of them lie between two drawn lines.
std::vector<size_t> choose_shown_lines(const std::vector<PlacedLabel>& labels) {
  std::vector<size_t> endpoints;
  for (const PlacedLabel& label : labels) {
    endpoints.push_back(label.first_line);
    endpoints.push_back(label.last_line);
  }
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  if (endpoints.empty()) return endpoints;

  // covered[i]: some label over several lines runs from endpoints[i] to endpoints[i + 1].
  std::vector<int64_t> coverage(endpoints.size() + 1, 0);
  auto index_of = [&](size_t line) {
    return static_cast<size_t>(std::lower_bound(endpoints.begin(), endpoints.end(), line) - endpoints.begin());
  };
  for (const PlacedLabel& label : labels) {
    if (!label.multi_line()) continue;
    ++coverage[index_of(label.first_line)];
    --coverage[index_of(label.last_line)];
  }
  std::vector<size_t> shown;
  int64_t running = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    shown.push_back(endpoints[i]);
    running += coverage[i];
    if (i + 1 < endpoints.size() && running > 0) {
      const size_t between = endpoints[i + 1] - endpoints[i] - 1;
      if (between > 0 && between <= kShownInteriorLines)
        for (size_t line = endpoints[i] + 1; line < endpoints[i + 1]; ++line) shown.push_back(line);
    }
  }
  return shown;
}

size_t digit_count(size_t value) {
  size_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

void write_heading(const Report& report, std::string& out) {
  StyledLine line(out, report.kind);
  std::string heading(kind_name(report.kind));
  if (report.code && !report.code->empty()) {
    heading += '[';
    heading += display_single_line(*report.code);
    heading += ']';
  }
  line.add(Style::Heading, heading);
  line.add(Style::Plain, ":");
  const std::vector<std::string> message = display_lines(report.message);
  if (!message.front().empty()) {
    line.add(Style::Plain, " ");
    line.add(Style::Plain, message.front());
  }
  line.end_line();
  const std::string indent(display_width(heading) + 2, ' ');
  for (size_t i = 1; i < message.size(); ++i) {
    if (!message[i].empty()) {
      line.add(Style::Plain, indent);
      line.add(Style::Plain, message[i]);
    }
    line.end_line();
  }
}

void write_location(const ReportFrame& frame, std::string_view source_id, size_t line_number, uint64_t column,
                    std::string& out) {
  StyledLine line(out, frame.kind);
  std::string corner(frame.gutter_width + 2, ' ');
  corner += "╭─[";
  line.add(Style::Frame, corner);
  std::string place = " ";
  place += display_single_line(source_id);
  place += ':';
  place += std::to_string(line_number);
  place += ':';
  place += std::to_string(column);
  place += ' ';
  line.add(Style::Plain, place);
  line.add(Style::Frame, "]");
  line.end_line();
}

void write_empty_row(const ReportFrame& frame, std::string& out) {
  StyledLine line(out, frame.kind);
  write_gutter(line, frame, nullptr, U'│');
  line.end_line();
}

void write_notes(const ReportFrame& frame, const std::vector<std::string>& notes, std::string& out) {
  if (notes.empty()) return;
  write_empty_row(frame, out);
  for (const std::string& note : notes) {
    const std::vector<std::string> lines = display_lines(note);
    for (size_t i = 0; i < lines.size(); ++i) {
      StyledLine line(out, frame.kind);
      write_gutter(line, frame, nullptr, U'│');
      line.add(Style::Plain, " ");
      if (i == 0) {
        line.add(Style::Emphasis, "note:");
        if (!lines[i].empty()) line.add(Style::Plain, " " + lines[i]);
      } else if (!lines[i].empty()) {
        line.add(Style::Plain, "      " + lines[i]);
      }
      line.end_line();
    }
  }
}

void write_closing(const ReportFrame& frame, std::string& out) {
  StyledLine line(out, frame.kind);
  std::string rule;
  for (size_t i = 0; i < frame.gutter_width + 2; ++i) rule += "─";
  line.add(Style::Frame, rule + "╯");
  line.end_line();
}

Status write_valid_report(const Report& report, std::string_view text, std::string& out) {
  const uint64_t char_count = unicode::char_count(text);

  // Find every offset that matters in one pass: the location and the first
  // and last character of each label.
  std::vector<uint64_t> offsets;
  offsets.reserve(1 + 2 * report.labels.size());
  offsets.push_back(report.location.start);
  for (const Label& label : report.labels) {
    const auto [first, last] = covered_chars(label.range, char_count);
    offsets.push_back(first);
    offsets.push_back(last);
  }
  const std::vector<TextPosition> positions = locate_offsets(text, offsets);

  std::vector<PlacedLabel> labels(report.labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    PlacedLabel& label = labels[i];
    label.order = i;
    if (report.labels[i].message) label.message = display_lines(*report.labels[i].message);
    const TextPosition& first = positions[1 + 2 * i];
    const TextPosition& last = positions[2 + 2 * i];
    label.first_line = first.line;
    label.first_char = first.char_in_line;
    label.last_line = last.line;
    label.last_char = last.char_in_line;
  }
  ReportFrame frame;
  frame.kind = report.kind;
  frame.out_start = out.size();
  frame.slot_count = assign_slots(labels);
  const std::vector<size_t> shown = choose_shown_lines(labels);
  frame.gutter_width = shown.empty() ? 1 : digit_count(shown.back() + 1);
  if (margin_width(frame.slot_count) > kMaxRowWidth ||
      shown.size() > kMaxReportBytes / (frame.gutter_width + 3 + margin_width(frame.slot_count)))
    return fail("report too large to draw");

  // The bytes of the drawn lines and of the location's line.
  const TextPosition location = positions.front();
  std::vector<size_t> wanted(shown);
  wanted.push_back(location.line);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::vector<LineBytes> found = find_lines(text, wanted);
  auto visible_of = [&](size_t line) {
    const size_t at = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), line) - wanted.begin());
    return text.substr(found[at].begin, found[at].visible_end - found[at].begin);
  };

  // Which labels each drawn line carries, and where their ends stand on it.
  auto shown_index = [&](size_t line) {
    return static_cast<size_t>(std::lower_bound(shown.begin(), shown.end(), line) - shown.begin());
  };
  struct LineLabels {
    std::vector<const PlacedLabel*> singles, starts, ends;
    std::vector<std::pair<PlacedLabel*, bool>> ends_to_place;  // label, is its first character
  };
  std::vector<LineLabels> per_line(shown.size());
  for (PlacedLabel& label : labels) {
    LineLabels& first = per_line[shown_index(label.first_line)];
    LineLabels& last = per_line[shown_index(label.last_line)];
    if (label.multi_line()) {
      first.starts.push_back(&label);
      last.ends.push_back(&label);
    } else {
      first.singles.push_back(&label);
    }
    first.ends_to_place.emplace_back(&label, true);
    last.ends_to_place.emplace_back(&label, false);
  }

  const uint64_t location_column =
      location.char_in_line == kLineEnd ? unicode::char_count(visible_of(location.line)) + 1 : location.char_in_line + 1;

  write_heading(report, out);
  write_location(frame, report.source_id, location.line + 1, location_column, out);
  write_empty_row(frame, out);

  std::vector<const PlacedLabel*> slot_owners(frame.slot_count, nullptr);
  std::vector<uint64_t> queries;
  std::vector<CellSpan> cells;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i > 0 && shown[i] > shown[i - 1] + 1) draw_gap_row(frame, slot_owners, out);
    LineLabels& here = per_line[i];
    BlockLine line;
    line.number = shown[i];
    line.visible = visible_of(shown[i]);
    if (line.visible.size() > kMaxReportBytes) return fail("report line too long to draw");
    queries.clear();
    for (const auto& [label, is_first] : here.ends_to_place) queries.push_back(is_first ? label->first_char : label->last_char);
    line.measure = measure_line(line.visible, queries, cells);
    for (size_t q = 0; q < here.ends_to_place.size(); ++q) {
      const auto& [label, is_first] = here.ends_to_place[q];
      (is_first ? label->first_cell : label->last_cell) = cells[q];
    }
    for (const PlacedLabel* label : here.starts) slot_owners[label->slot] = label;
    TV_TRY_STATUS(draw_line_block(frame, line, here.singles, here.starts, here.ends, slot_owners, out));
    for (const PlacedLabel* label : here.ends) slot_owners[label->slot] = nullptr;
    if (out.size() - frame.out_start > kMaxReportBytes) return fail("report too large to draw");
  }

  write_notes(frame, report.notes, out);
  write_closing(frame, out);
  if (out.size() - frame.out_start > kMaxReportBytes) return fail("report too large to draw");
  return ok_status();
}

}  // namespace

Status write_report(const Report& report, std::string_view source_text, std::string& out) {
  // Offsets are found by counting UTF-8 lead bytes, which is exact only for
  // well-formed text; anything else is drawn as the replacement characters
  // it decodes to.
  if (unicode::is_valid_utf8(source_text)) return write_valid_report(report, source_text, out);
  const std::string cleaned = unicode::make_valid_utf8(source_text);
  return write_valid_report(report, cleaned, out);
}

}  // namespace tarnvel::report
