// Finding character offsets in a source text: the line and the character
// within it, the bytes of chosen lines, and where characters of a line stand
// on screen. Every function works in a bounded number of passes over the
// text and keeps memory proportional to what is asked, not to the text.
// The text must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnvel::report {

// Marks a position after the last character of a line: the end of the text.
inline constexpr uint64_t kLineEnd = UINT64_MAX;

struct TextPosition {
  size_t line = 0;           // 0-based
  uint64_t char_in_line = 0; // 0-based, or kLineEnd
};

// Lines are separated by LF; a text ending in LF has no empty line after it,
// and an empty text has one empty line.
size_t last_line_index(std::string_view text);

// The position of every offset (in characters). Offsets at or past the end of
// the text are placed at the end of the last line.
std::vector<TextPosition> locate_offsets(std::string_view text, std::span<const uint64_t> offsets);

// A line's bytes: [begin, visible_end) is what is shown, without its line
// break (LF, or CR LF).
struct LineBytes {
  size_t begin = 0;
  size_t visible_end = 0;
};

// The bytes of each of `lines` (0-based, ascending, no repeats).
std::vector<LineBytes> find_lines(std::string_view text, std::span<const size_t> lines);

// Where a character stands on screen: its display column and width.
struct CellSpan {
  size_t col = 0;
  size_t width = 1;
};

struct LineMeasure {
  size_t width = 0;              // display width of the visible part
  uint64_t char_count = 0;       // characters of the visible part
  uint64_t first_solid = 0;      // first character that is not white space (char_count if none)
  bool has_solid = false;
  uint64_t last_solid = 0;       // last character that is not white space (when has_solid)
};

// Measures a line's visible text and places each of `chars` (character
// indexes within the line, any order). An index at or past the visible part
// (a line break, the end of the text) is placed in one column after it.
LineMeasure measure_line(std::string_view visible, std::span<const uint64_t> chars, std::vector<CellSpan>& cells);

}  // namespace tarnvel::report
