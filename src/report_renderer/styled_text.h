// ANSI styling of the report's lines. Each line opens the escape codes it
// needs and resets them before its line break, so a report never leaves the
// terminal coloured and lines can be cut apart safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report_renderer/report.h"

namespace tarnvel::report {

enum class Style : uint8_t {
  Plain,
  Frame,     // gutter, line numbers, the report's frame
  Label,     // underlines, connectors, arrows and the text they mark
  Heading,   // the kind and code at the top
  Emphasis,  // "note:"
};

// Builds one line of output from styled pieces.
class StyledLine {
 public:
  StyledLine(std::string& out, ReportKind kind) : out_(out), kind_(kind) {}

  void add(Style style, std::string_view text);
  void add(Style style, char32_t c);
  // Resets any open style and writes the line break.
  void end_line();

 private:
  void switch_to(Style style);

  std::string& out_;
  ReportKind kind_;
  Style current_ = Style::Plain;
};

}  // namespace tarnvel::report
