/*
 * Builds the renderer's report from one read diagnostic and draws it, or returns the plain
 * one-line form instead. draw_diagnostic chooses the source text. build_report then fills in the
 * kind, source id, clamped location, heading message, labels and notes, using the helpers above
 * it. report::write_report draws the result over the text.
 */
#include "diagnostic_report/draw_diagnostic.h"

#include <algorithm>

#include "diagnostic_report/diagnostic_line.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

report::CharRange clamp_report_range(uint64_t start, uint64_t end, uint64_t text_bytes) {
  // text_bytes is a buffer length, far below 2^64 - 1, so start + 1 cannot wrap.
  const uint64_t clamped_start = std::min(start, text_bytes);
  // The end is at least start + 1 and at most the text's end, except that a start clamped to the
  // end gives end + 1. With 10 bytes, span 3..2 gives 3..4, span 2..50 gives 2..10 and span 12..20
  // gives 10..11. An empty text with span 0..0 gives 0..1.
  const uint64_t clamped_end =
      std::min(std::max(clamped_start + 1, text_bytes), std::max(end, clamped_start + 1));
  return {clamped_start, clamped_end};
}

report::ReportKind report_kind_for(std::string_view severity) {
  const std::string lowered = unicode::to_lower(severity);
  if (lowered == "info" || lowered == "note") return report::ReportKind::Advice;
  if (lowered == "warning") return report::ReportKind::Warning;
  return report::ReportKind::Error;
}

std::string report_message(const ReportDiagnostic& diagnostic) {
  if (diagnostic.stage.empty()) return diagnostic.message;
  std::string message = "[stage: ";
  message += diagnostic.stage;
  message += "] ";
  message += diagnostic.message;
  return message;
}

report::Report build_report(const ReportDiagnostic& diagnostic, const ReportSpan& span, std::string_view text,
                            std::string_view payload_source_id) {
  const uint64_t text_bytes = text.size();
  report::Report built;
  built.kind = report_kind_for(diagnostic.severity);
  // An empty span source id falls back to the payload's id.
  built.source_id = span.source_id.empty() ? std::string(payload_source_id) : span.source_id;
  built.location = clamp_report_range(span.start, span.end, text_bytes);
  built.code = diagnostic.code;
  built.message = report_message(diagnostic);
  for (const ReportLabel& label : diagnostic.labels) {
    if (!label.span) continue;
    report::Label added;
    added.range = clamp_report_range(label.span->start, label.span->end, text_bytes);
    if (!label.message.empty()) added.message = label.message;
    built.labels.push_back(std::move(added));
  }
  // Labels without a span were skipped above. If none remain, one label with no message covers the
  // clamped location, so the report always has at least one label.
  if (built.labels.empty()) built.labels.push_back(report::Label{built.location, std::nullopt});
  built.notes = diagnostic.notes;
  return built;
}

std::string draw_diagnostic(const ReportDiagnostic& diagnostic, const RenderPayload& payload) {
  const std::optional<SourceText>& source = diagnostic.source_text ? diagnostic.source_text : payload.source_text;
  if (!source || !diagnostic.span) return format_diagnostic_line(diagnostic);
  const report::Report built = build_report(diagnostic, *diagnostic.span, source->text, payload.source_id);
  std::string drawn;
  // A failed draw, or drawn output that is not valid UTF-8, gives the plain line instead.
  if (!report::write_report(built, source->text, drawn).ok() || !unicode::is_valid_utf8(drawn))
    return format_diagnostic_line(diagnostic);
  return drawn;
}

}  // namespace tarnvel
