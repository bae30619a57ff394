#include "diagnostic_report/diagnostic_line.h"

#include "report_renderer/display_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// Every text is shown on one line with its control characters made visible,
// as the drawn report shows them: a diagnostic's texts may carry input data,
// which must neither steer the terminal nor forge another line.
std::string format_diagnostic_line(const ReportDiagnostic& diagnostic) {
  using report::display_single_line;
  std::string line = display_single_line(unicode::to_lower(diagnostic.severity));
  line += '[';
  line += display_single_line(diagnostic.code);
  line += ']';
  if (!diagnostic.stage.empty()) {
    line += " [stage: ";
    line += display_single_line(diagnostic.stage);
    line += ']';
  }
  line += ": ";
  line += display_single_line(diagnostic.message);
  if (!diagnostic.location.empty()) {
    line += " (";
    line += display_single_line(diagnostic.location);
    line += ')';
  }
  for (const std::string& note : diagnostic.notes) {
    line += "\nnote: ";
    line += display_single_line(note);
  }
  return line;
}

}  // namespace tarnvel
