// render_diagnostics_report: the body of render_diagnostics_pellora(payload).
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace tarnvel {

// `payload` is a dict (checked by the caller), borrowed for the call.
// Returns the report as UTF-8 text, or nullopt with a Python exception set.
std::optional<std::string> render_diagnostics_report(PyObject* payload);

}  // namespace tarnvel
