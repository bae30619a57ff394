/*
 * Maps character offsets in UTF-8 text to lines and columns, finds the byte ranges of chosen
 * lines, and measures one line's display layout. locate_offsets and measure_line each sort their
 * queries once through order_by_value, then answer all of them in one forward sweep. That sweep
 * counts code points by skipping continuation bytes. find_lines takes its lines already ascending
 * and scans line breaks with memchr. Queries that the sweep never reaches are placed at the end of
 * the text or one column past the line.
 */
#include "report_renderer/source_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "report_renderer/display_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel::report {

namespace {

// Returns the indexes of `values` in ascending value order. The sort is stable, so equal values
// keep their input order: for {5, 2, 5} the result is {1, 0, 2}.
std::vector<size_t> order_by_value(std::span<const uint64_t> values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
  return order;
}

// A byte starts a character unless its top two bits are 10 (a UTF-8 continuation byte), so
// counting these bytes counts code points.
bool is_char_start(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

size_t last_line_index(std::string_view text) {
  const auto breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // A final LF ends the last line rather than opening a new one: "ab\n" has one break but last
  // index 0, and an empty text gives 0.
  if (!text.empty() && text.back() == '\n') return breaks - 1;
  return breaks;
}

std::vector<TextPosition> locate_offsets(std::string_view text, std::span<const uint64_t> offsets) {
  std::vector<TextPosition> positions(offsets.size());
  const std::vector<size_t> order = order_by_value(offsets);
  size_t next = 0;
  uint64_t char_index = 0;
  uint64_t line_start = 0;
  size_t line = 0;
  for (size_t i = 0; i < text.size() && next < order.size(); ++i) {
    const char byte = text[i];
    // Continuation bytes are skipped, so char_index advances once per code point, not per byte.
    if (!is_char_start(byte)) continue;
    while (next < order.size() && offsets[order[next]] == char_index) {
      positions[order[next]] = {line, char_index - line_start};
      ++next;
    }
    ++char_index;
    // The LF itself belongs to the line it ends, so an offset pointing at it stays on that line;
    // the next character starts the new one.
    if (byte == '\n') {
      ++line;
      line_start = char_index;
    }
  }
  // Offsets still unanswered lie at or past the end of the text and go to the end of the last
  // line.
  if (next < order.size()) {
    const size_t last = last_line_index(text);
    for (; next < order.size(); ++next) positions[order[next]] = {last, kLineEnd};
  }
  return positions;
}

std::vector<LineBytes> find_lines(std::string_view text, std::span<const size_t> lines) {
  // Lines past the last one in the text keep this empty range at the text's end.
  std::vector<LineBytes> found(lines.size(), LineBytes{text.size(), text.size()});
  size_t next = 0;
  size_t line = 0;
  size_t begin = 0;
  while (next < lines.size()) {
    const void* hit = begin < text.size() ? std::memchr(text.data() + begin, '\n', text.size() - begin) : nullptr;
    const size_t end = hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    size_t visible_end = end;
    if (hit != nullptr && end > begin && text[end - 1] == '\r') --visible_end;
    while (next < lines.size() && lines[next] == line) found[next++] = {begin, visible_end};
    if (hit == nullptr) break;
    begin = end + 1;
    ++line;
  }
  return found;
}

// Resets `cells` to one entry per query, then decodes the line once while answering queries in
// index order.
LineMeasure measure_line(std::string_view visible, std::span<const uint64_t> chars, std::vector<CellSpan>& cells) {
  cells.assign(chars.size(), CellSpan{});
  const std::vector<size_t> order = order_by_value(chars);
  LineMeasure measure;
  size_t next = 0;
  size_t pos = 0;
  while (pos < visible.size()) {
    const uint64_t index = measure.char_count;
    const char32_t c = unicode::decode_next(visible, pos);
    // The width is taken at the current column, so the same character can measure differently
    // depending on where it falls.
    const size_t width = shown_width(c, measure.width);
    while (next < order.size() && chars[order[next]] == index) cells[order[next++]] = {measure.width, width};
    if (!unicode::is_white_space(c)) {
      if (!measure.has_solid) measure.first_solid = index;
      measure.has_solid = true;
      measure.last_solid = index;
    }
    measure.width += width;
    ++measure.char_count;
  }
  // With no solid character, first_solid is one past the last character, as the header documents.
  if (!measure.has_solid) measure.first_solid = measure.char_count;
  // Indexes beyond the visible text sit at the column right after it with width 1.
  for (; next < order.size(); ++next) cells[order[next]] = {measure.width, 1};
  return measure;
}

}  // namespace tarnvel::report
