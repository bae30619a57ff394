#include "diagnostic_report/diagnostic_line.h"

#include "unicode/unicode_text.h"

namespace tarnvel {

std::string format_diagnostic_line(const ReportDiagnostic& diagnostic) {
  std::string line = unicode::to_lower(diagnostic.severity);
  line += '[';
  line += diagnostic.code;
  line += ']';
  if (!diagnostic.stage.empty()) {
    line += " [stage: ";
    line += diagnostic.stage;
    line += ']';
  }
  line += ": ";
  line += diagnostic.message;
  if (!diagnostic.location.empty()) {
    line += " (";
    line += diagnostic.location;
    line += ')';
  }
  for (const std::string& note : diagnostic.notes) {
    line += "\nnote: ";
    line += note;
  }
  return line;
}

}  // namespace tarnvel
