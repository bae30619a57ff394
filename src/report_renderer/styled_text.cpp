/*
 * Writes the escape codes and text of one output line into a shared string, keeping track of the
 * current style so that a code is written only when the style changes. The kind given to
 * StyledLine chooses the codes for Label and Heading. end_line always closes with a reset.
 */
#include "report_renderer/styled_text.h"

#include "unicode/unicode_text.h"

namespace tarnvel::report {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Any value outside the three kinds falls through to the Error code.
std::string_view kind_colour(ReportKind kind) {
  switch (kind) {
    case ReportKind::Error:
      return "\x1b[31m";
    case ReportKind::Warning:
      return "\x1b[33m";
    case ReportKind::Advice:
      return "\x1b[36m";
  }
  return "\x1b[31m";
}

std::string_view kind_heading(ReportKind kind) {
  switch (kind) {
    case ReportKind::Error:
      return "\x1b[1;31m";
    case ReportKind::Warning:
      return "\x1b[1;33m";
    case ReportKind::Advice:
      return "\x1b[1;36m";
  }
  return "\x1b[1;31m";
}

}  // namespace

void StyledLine::switch_to(Style style) {
  if (style == current_) return;
  // A new code would add to the open one rather than replace it, so the old style is reset first;
  // coming from Plain there is nothing to reset.
  if (current_ != Style::Plain) out_ += kReset;
  current_ = style;
  switch (style) {
    case Style::Plain:
      break;
    case Style::Frame:
      out_ += "\x1b[90m";
      break;
    case Style::Label:
      out_ += kind_colour(kind_);
      break;
    case Style::Heading:
      out_ += kind_heading(kind_);
      break;
    case Style::Emphasis:
      out_ += "\x1b[1m";
      break;
  }
}

void StyledLine::add(Style style, std::string_view text) {
  // Empty text writes nothing, not even a style switch, so no bare escape codes are left behind.
  if (text.empty()) return;
  switch_to(style);
  out_ += text;
}

void StyledLine::add(Style style, char32_t c) {
  // Keeping the current style for a space avoids a reset and a reopen between two labelled pieces.
  switch_to(c == U' ' ? current_ : style);  // spaces need no colour of their own
  unicode::append_utf8(out_, c);
}

void StyledLine::end_line() {
  // Switching to Plain writes the reset only if a style is open.
  switch_to(Style::Plain);
  out_ += '\n';
}

}  // namespace tarnvel::report
