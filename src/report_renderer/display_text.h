// How characters appear on a terminal: their width in columns, and what is
// shown in place of the ones that must not reach it as they are (control
// characters, line separators, bidirectional overrides), so that neither a
// source line nor a message can break the drawing or steer the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel::report {

inline constexpr size_t kTabWidth = 4;

// Columns the character takes: 0 for combining marks and invisible format
// characters, 2 for wide and fullwidth characters, 1 otherwise. Not for tabs
// or characters that have a substitute.
size_t char_width(char32_t c);

// The character shown in place of `c`, or 0 when `c` is shown as it is.
// C0 controls and DEL become their control pictures, C1 controls, line and
// paragraph separators and bidirectional controls become U+FFFD.
char32_t substitute_for(char32_t c);

// Columns that `c` takes when it stands at display column `col` (a tab runs
// to the next multiple of kTabWidth).
size_t shown_width(char32_t c, size_t col);

// Appends what is shown for `c` at display column `col`; returns its width.
size_t append_shown(std::string& out, char32_t c, size_t col);

// A free text (message, note) as display lines: split at line breaks (LF,
// with a CR before it dropped), tabs expanded, other controls made visible.
// An empty text gives one empty line.
std::vector<std::string> display_lines(std::string_view text);

// A text that must stay on one line (code, source id): every control, line
// breaks included, made visible; tabs expanded.
std::string display_single_line(std::string_view text);

// Display width of a text that display_lines or display_single_line made.
size_t display_width(std::string_view shown);

}  // namespace tarnvel::report
