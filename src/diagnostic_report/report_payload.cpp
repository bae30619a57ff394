/*
 * Reads the whole diagnostics payload dict into a RenderPayload, going from payload to
 * diagnostics, then to labels and notes, then to spans. Each level builds the dotted, indexed path
 * of the field it reads (for example "payload.diagnostics[2].labels[0].span.end") and passes it
 * down. The first bad field therefore stops the reading, and its error says where that field is.
 * Lists are read by index, with the size checked again and a strong item reference taken on each
 * pass.
 */
#include "diagnostic_report/report_payload.h"

namespace tarnvel {

namespace {

// For example, ("payload.diagnostics", 3) gives "payload.diagnostics[3]".
std::string indexed(std::string_view path, size_t index) {
  std::string text(path);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

std::string child(std::string_view path, std::string_view key) {
  std::string text(path);
  text += '.';
  text += key;
  return text;
}

// A list (or list subclass) under `key`; null when missing. None is a value
// of the wrong type here, unlike for the text and count fields.
ReadResult<PyRef> read_list_field(PyObject* dict, const char* key, std::string_view parent) {
  const FieldPath path{parent, key};
  TV_ASSIGN_OR_RETURN(PyRef value, dict_item(dict, key, path));
  // A missing key passes as a null reference; each caller decides whether that is allowed.
  if (value && !PyList_Check(value.get()))
    return make_error(field_error(PyExc_TypeError, path.text(), not_instance_text(value.get(), "list")));
  return value;
}

// The item at `index` as a strong reference, or nothing once the list has
// become shorter.
PyRef list_item(PyObject* list, size_t index) {
  PyObject* item = PyList_GetItemRef(list, static_cast<Py_ssize_t>(index));
  // The IndexError for an index past the end is cleared, so a null result only means the list is
  // now shorter.
  if (item == nullptr) PyErr_Clear();
  return PyRef::steal(item);
}

ReadResult<ReportLabel> read_label(PyObject* value, const std::string& path) {
  if (!PyDict_Check(value)) return make_error(field_error(PyExc_TypeError, path, not_instance_text(value, "dict")));
  ReportLabel label;
  // The span value is fetched raw because read_report_span itself maps a missing key and None to
  // no span.
  TV_ASSIGN_OR_RETURN(PyRef span, dict_item(value, "span", FieldPath{path, "span"}));
  TV_ASSIGN_OR_RETURN(label.span, read_report_span(span.get(), child(path, "span")));
  TV_ASSIGN_OR_RETURN(label.message, read_text_or_default(value, "message", "", path));
  TV_ASSIGN_OR_RETURN(label.kind, read_text_or_default(value, "kind", "primary", path));
  return label;
}

ReadResult<ReportDiagnostic> read_diagnostic(PyObject* value, const std::string& path) {
  if (!PyDict_Check(value)) return make_error(field_error(PyExc_TypeError, path, not_instance_text(value, "dict")));
  ReportDiagnostic diagnostic;

  // Fields are read in this order: labels, notes, the texts, span, source text. The first one that
  // fails is the error returned, so this order decides which of several bad fields gets reported.
  TV_ASSIGN_OR_RETURN(PyRef labels, read_list_field(value, "labels", path));
  if (labels) {
    const std::string labels_path = child(path, "labels");
    for (size_t i = 0; i < static_cast<size_t>(PyList_GET_SIZE(labels.get())); ++i) {
      PyRef item = list_item(labels.get(), i);
      // A null item means the list became shorter during the loop; the items read before it are
      // kept.
      if (!item) break;
      TV_ASSIGN_OR_RETURN(ReportLabel label, read_label(item.get(), indexed(labels_path, i)));
      diagnostic.labels.push_back(std::move(label));
    }
  }

  TV_ASSIGN_OR_RETURN(PyRef notes, read_list_field(value, "notes", path));
  if (notes) {
    const std::string notes_path = child(path, "notes");
    for (size_t i = 0; i < static_cast<size_t>(PyList_GET_SIZE(notes.get())); ++i) {
      PyRef item = list_item(notes.get(), i);
      if (!item) break;
      TV_ASSIGN_OR_RETURN(std::string note, read_str(item.get(), indexed(notes_path, i)));
      diagnostic.notes.push_back(std::move(note));
    }
  }

  TV_ASSIGN_OR_RETURN(diagnostic.code, read_text_or_default(value, "code", "UNKNOWN", path));
  TV_ASSIGN_OR_RETURN(diagnostic.severity, read_text_or_default(value, "severity", "error", path));
  TV_ASSIGN_OR_RETURN(diagnostic.message, read_text_or_default(value, "message", "", path));
  TV_ASSIGN_OR_RETURN(diagnostic.location, read_text_or_default(value, "location", "", path));
  TV_ASSIGN_OR_RETURN(diagnostic.stage, read_text_or_default(value, "stage", "", path));
  TV_ASSIGN_OR_RETURN(PyRef span, dict_item(value, "span", FieldPath{path, "span"}));
  TV_ASSIGN_OR_RETURN(diagnostic.span, read_report_span(span.get(), child(path, "span")));
  TV_ASSIGN_OR_RETURN(diagnostic.source_text, read_optional_text(value, "source_text", path));
  return diagnostic;
}

}  // namespace

ReadResult<std::optional<ReportSpan>> read_report_span(PyObject* value, const std::string& path) {
  if (value == nullptr || value == Py_None) return std::optional<ReportSpan>();
  if (!PyDict_Check(value)) return make_error(field_error(PyExc_TypeError, path, not_instance_text(value, "dict")));
  ReportSpan span;
  TV_ASSIGN_OR_RETURN(span.start, read_count_or_default(value, "start", 0, path));
  // Because end defaults to 1, a span giving only start = 5 reads as 5..1, which
  // clamp_report_range later turns into 5..6 for a text of at least 5 bytes.
  TV_ASSIGN_OR_RETURN(span.end, read_count_or_default(value, "end", 1, path));
  TV_ASSIGN_OR_RETURN(span.line, read_count_or_default(value, "line", 1, path));
  TV_ASSIGN_OR_RETURN(span.column, read_count_or_default(value, "column", 1, path));
  TV_ASSIGN_OR_RETURN(span.end_line, read_optional_count(value, "end_line", path));
  TV_ASSIGN_OR_RETURN(span.end_column, read_optional_count(value, "end_column", path));
  // The default is "<dsl>", not empty, so build_report falls back to the payload's source_id only
  // when the span gives an explicitly empty string.
  TV_ASSIGN_OR_RETURN(span.source_id, read_text_or_default(value, "source_id", kDefaultSourceId, path));
  return std::optional<ReportSpan>(std::move(span));
}

ReadResult<RenderPayload> read_render_payload(PyObject* payload) {
  constexpr std::string_view kPath = "payload";
  RenderPayload result;
  TV_ASSIGN_OR_RETURN(result.source_id, read_text_or_default(payload, "source_id", kDefaultSourceId, kPath));
  TV_ASSIGN_OR_RETURN(result.source_text, read_optional_text(payload, "source_text", kPath));
  TV_ASSIGN_OR_RETURN(PyRef diagnostics, read_list_field(payload, "diagnostics", kPath));
  if (!diagnostics) {
    // The ValueError is only constructed, not raised, like the other read errors. If constructing
    // it fails, that failure's exception is taken instead.
    PyRef exception = PyRef::steal(PyObject_CallFunction(PyExc_ValueError, "s", "payload.diagnostics is required"));
    if (!exception) exception = PyRef::steal(PyErr_GetRaisedException());
    return make_error(PayloadFieldError{std::move(exception)});
  }
  const std::string diagnostics_path = child(kPath, "diagnostics");
  // An empty list reads without error and gives no diagnostics.
  for (size_t i = 0; i < static_cast<size_t>(PyList_GET_SIZE(diagnostics.get())); ++i) {
    PyRef item = list_item(diagnostics.get(), i);
    if (!item) break;
    TV_ASSIGN_OR_RETURN(ReportDiagnostic diagnostic, read_diagnostic(item.get(), indexed(diagnostics_path, i)));
    result.diagnostics.push_back(std::move(diagnostic));
  }
  return result;
}

}  // namespace tarnvel
