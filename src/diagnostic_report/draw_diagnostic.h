// Turning one read diagnostic into its text: a report drawn over its source
// text, or the plain line when there is no text, no span, or the report
// cannot be drawn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostic_report/report_payload.h"
#include "report_renderer/report.h"

namespace tarnvel {

// The character range drawn for a span over a text of `text_bytes` UTF-8
// bytes: never empty, starting at most at the end of the text, and reaching
// one past the end when the span starts at or after it.
report::CharRange clamp_report_range(uint64_t start, uint64_t end, uint64_t text_bytes);

// "info" and "note" give advice, "warning" a warning, anything else an error
// (compared after full Unicode lower-casing).
report::ReportKind report_kind_for(std::string_view severity);

// The report's heading message: "[stage: {stage}] {message}", or the message
// alone when there is no stage.
std::string report_message(const ReportDiagnostic& diagnostic);

// The report as built from the diagnostic over `text` (the renderer's input).
report::Report build_report(const ReportDiagnostic& diagnostic, const ReportSpan& span, std::string_view text,
                            std::string_view payload_source_id);

// The diagnostic's output text.
std::string draw_diagnostic(const ReportDiagnostic& diagnostic, const RenderPayload& payload);

}  // namespace tarnvel
