// The plain one-line form of a diagnostic, used where no report can be
// drawn: "{severity}[{code}] [stage: {stage}]: {message} ({location})" with
// one "note: {note}" line after it per note. Control characters, line breaks
// included, are shown as the drawn report shows them.
#pragma once

#include <string>

#include "diagnostic_report/report_payload.h"

namespace tarnvel {

std::string format_diagnostic_line(const ReportDiagnostic& diagnostic);

}  // namespace tarnvel
