#include "diagnostic_report/render_report.h"

#include "diagnostic_report/diagnostic_line.h"
#include "diagnostic_report/draw_diagnostic.h"
#include "diagnostic_report/report_payload.h"

namespace tarnvel {

namespace {

// Past this much text, the remaining diagnostics are given as plain lines,
// so a payload of many huge reports cannot exhaust memory.
constexpr size_t kMaxDrawnTextBytes = size_t{64} << 20;

}  // namespace

std::optional<std::string> render_diagnostics_report(PyObject* payload) {
  ReadResult<RenderPayload> read = read_render_payload(payload);
  if (!read.ok()) {
    PyErr_SetRaisedException(std::move(read).error().exception.release());
    return std::nullopt;
  }
  const RenderPayload& content = read.value();
  std::string joined;
  for (size_t i = 0; i < content.diagnostics.size(); ++i) {
    if (i > 0) joined += '\n';
    const ReportDiagnostic& diagnostic = content.diagnostics[i];
    joined += joined.size() < kMaxDrawnTextBytes ? draw_diagnostic(diagnostic, content)
                                                 : format_diagnostic_line(diagnostic);
  }
  return joined;
}

}  // namespace tarnvel
