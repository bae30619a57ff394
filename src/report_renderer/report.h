// A small diagnostic-report renderer: draws one report (kind, code, message,
// labelled character ranges of one source text, notes) as text for a
// terminal, with Unicode line drawing and ANSI colours.
//
// Offsets are counted in characters (Unicode scalar values) of the source
// text. Any range is accepted: an empty or reversed range is drawn as one
// character at its start, and a range past the end of the text is drawn at
// the end of the last line. The output is always valid UTF-8 and ends with a
// line break.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tarnvel::report {

enum class ReportKind { Error, Warning, Advice };

// Half-open range [start, end) of character offsets.
struct CharRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct Label {
  CharRange range;
  std::optional<std::string> message;  // none: the range is only underlined
};

struct Report {
  ReportKind kind = ReportKind::Error;
  std::string source_id;                // shown in the location line
  CharRange location;                   // its start is the position shown in the location line
  std::optional<std::string> code;      // shown in brackets after the kind
  std::string message;
  std::vector<Label> labels;      // drawn in this order where order matters
  std::vector<std::string> notes;
};

// Appends the drawn report to `out`. Fails (leaving `out` in an unspecified
// but valid state) only when the drawing would grow beyond the renderer's
// size bounds, so that a caller can fall back to a plainer form.
Status write_report(const Report& report, std::string_view source_text, std::string& out);

}  // namespace tarnvel::report
