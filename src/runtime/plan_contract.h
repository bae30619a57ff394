// The row-loop plan contract: the host's plan must ask for exactly the one
// strategy this engine implements (a row loop over Arrow cursors with
// targeted output handoff), checked before any input stream is read.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tarnvel {

struct PlanContractAccepted {
  std::vector<std::string> source_slot_order;  // empty: no constraint
};
// A non-blank "unsupported_reason": the call ends with a diagnostic whose code is this text.
struct PlanUnsupportedReason {
  std::string reason;
};
struct PlanContractRejected {};

using PlanVerdict = std::variant<PlanContractAccepted, PlanUnsupportedReason, PlanContractRejected>;

// Reads and judges `row_loop_plan` of the execution plan (which may be null:
// no plan, no contract). An error text means a key could not be read; the
// caller raises it as ValueError.
Result<PlanVerdict> check_row_loop_plan(PyObject* execution_plan);

bool reason_codes_match(const std::vector<std::string>& reason_codes, std::string_view expected);

}  // namespace tarnvel
