/*
 * Builds the Python dicts that execute_block reports failures with, and two texts that go into
 * them: the code and message for a WHERE expression that failed, and a snippet cut from a display
 * text by character offsets.
 */
#include "runtime/diagnostics.h"

#include <optional>

#include "pyref/python_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

PyRef make_diagnostic(std::string_view code, std::string_view location, std::string_view message) {
  PyRef diagnostic = PyRef::steal(PyDict_New());
  if (!diagnostic) return {};
  const std::pair<const char*, std::string_view> entries[] = {
      {"code", code}, {"severity", "error"}, {"location", location}, {"message", message}};
  // The dict keeps insertion order, so the keys come out as code, severity, location, message; if
  // any step fails, the partly built dict is dropped and null is returned.
  for (const auto& [key, value] : entries) {
    PyRef text = make_py_str(value);
    if (!text || PyDict_SetItemString(diagnostic.get(), key, text.get()) < 0) return {};
  }
  return diagnostic;
}

namespace {

bool is_parser_text(std::string_view error) {
  // Matches the parser's fixed error texts, and any text that starts with the 17 characters
  // "unexpected token:"; a text shorter than 17 characters is compared whole by substr.
  return error == "expression expected" || error == "unterminated string literal" ||
         error == "unexpected token at end of expression" || error.substr(0, 17) == "unexpected token:";
}

}  // namespace

std::pair<std::string, std::string> expression_error_diagnostic(std::string_view snippet, std::string_view error,
                                                                std::string_view detail) {
  if (is_parser_text(error)) {
    std::string message = "Unsupported operator in expression '";
    message += snippet;
    message += "': ";
    // A non-empty detail replaces the parser text; the other branch uses neither snippet nor
    // detail.
    message += detail.empty() ? error : detail;
    return {"RUNTIME_OPERATOR_NOT_SUPPORTED", std::move(message)};
  }
  return {"RUNTIME_EXPRESSION_EVALUATION_ERROR", "Vorn WHERE evaluation failed: " + std::string(error)};
}

namespace {

// Byte offset of character `index`, requiring the walk to land exactly on
// character boundaries as decoding splits the text.
std::optional<size_t> char_to_byte(std::string_view text, uint64_t index) {
  size_t pos = 0;
  for (uint64_t i = 0; i < index; ++i) {
    if (pos >= text.size()) return std::nullopt;
    unicode::decode_next(text, pos);
  }
  return pos;
}

}  // namespace

std::string snippet_between_chars(std::string_view display_text, uint64_t start_chars, uint64_t end_chars) {
  const std::optional<size_t> start = char_to_byte(display_text, start_chars);
  const std::optional<size_t> end = char_to_byte(display_text, end_chars);
  // With "abcdef", offsets 1 and 3 give bytes 1 and 3, and so "bc"; offset 7 walks past the end
  // and returns the whole text.
  if (!start || !end || *start > *end || *end > display_text.size()) return std::string(display_text);
  return std::string(display_text.substr(*start, *end - *start));
}

}  // namespace tarnvel
