// The diagnostics payload of render_diagnostics_pellora, read whole before
// anything is drawn, so that a payload with a bad field raises without
// drawing anything.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic_report/payload_fields.h"

namespace tarnvel {

inline constexpr std::string_view kDefaultSourceId = "<dsl>";

struct ReportSpan {
  uint64_t start = 0;
  uint64_t end = 1;
  // Read and type-checked, but not drawn: offsets are what place a span.
  uint64_t line = 1;
  uint64_t column = 1;
  std::optional<uint64_t> end_line;
  std::optional<uint64_t> end_column;
  std::string source_id = std::string(kDefaultSourceId);
};

struct ReportLabel {
  std::optional<ReportSpan> span;
  std::string message;
  std::string kind = "primary";  // read and type-checked, never drawn
};

struct ReportDiagnostic {
  std::vector<ReportLabel> labels;
  std::vector<std::string> notes;
  std::string code = "UNKNOWN";
  std::string severity = "error";
  std::string message;
  std::string location;
  std::string stage;
  std::optional<ReportSpan> span;
  std::optional<SourceText> source_text;  // none: the payload's text applies
};

struct RenderPayload {
  std::string source_id = std::string(kDefaultSourceId);
  std::optional<SourceText> source_text;
  std::vector<ReportDiagnostic> diagnostics;
};

// Reads the payload dict; ValueError "payload.diagnostics is required" when
// the key is missing, or the conversion error of the first bad field.
ReadResult<RenderPayload> read_render_payload(PyObject* payload);

// Reads the value found under a "span" key (null when the key is missing):
// None gives no span, a dict (or subclass) a span, anything else fails.
ReadResult<std::optional<ReportSpan>> read_report_span(PyObject* value, const std::string& path);

}  // namespace tarnvel
