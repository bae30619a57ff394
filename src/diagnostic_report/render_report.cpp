#include "diagnostic_report/render_report.h"

#include "support/internal_failure.h"

namespace tarnvel {

std::optional<std::string> render_diagnostics_report(PyObject* payload) {
  internal_failure("not built: diagnostic report rendering");
}

}  // namespace tarnvel
