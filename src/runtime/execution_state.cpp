/*
 * Defines ExecutionState's defaulted constructor and destructor out of line, in this one
 * translation unit.
 */
#include "runtime/execution_state.h"

namespace tarnvel {

ExecutionState::ExecutionState() = default;
ExecutionState::~ExecutionState() = default;

}  // namespace tarnvel
