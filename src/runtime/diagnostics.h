// The diagnostics of execute_block: one dict per failure with "code",
// "severity" (always "error"), "location" and "message", in that order.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pyref/py_ref.h"

namespace tarnvel {

// A new diagnostic dict, or null with the interpreter's error set.
PyRef make_diagnostic(std::string_view code, std::string_view location, std::string_view message);

// Classifies a failed or deferred step WHERE: parser texts give
// RUNTIME_OPERATOR_NOT_SUPPORTED, anything else RUNTIME_EXPRESSION_EVALUATION_ERROR.
// Returns (code, message).
std::pair<std::string, std::string> expression_error_diagnostic(std::string_view snippet, std::string_view error,
                                                                std::string_view detail);

// The text between two character offsets of `display_text`, or the whole
// text when the offsets do not fall inside it on character boundaries.
std::string snippet_between_chars(std::string_view display_text, uint64_t start_chars, uint64_t end_chars);

}  // namespace tarnvel
