#include "runtime/execute_block.h"

#include "support/internal_failure.h"

namespace tarnvel {

PyRef run_execute_block(PyObject* payload) {
  internal_failure("not built: execute_block frame");
}

}  // namespace tarnvel
