// Moving rows from the logical row view into the output collectors: the
// columns each target shows (after the step's and the target's KEEP, DROP
// and RENAME), declared before the row loop and extended by rows that bring
// new columns, and one cell per column for every emitted row.
//
// Names that never become output columns (IN=, INDSNAME= and END= variables,
// the FIRST./LAST. flags) are passed as `excluded` and compared ignoring
// ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "output/output_collector.h"
#include "row_view/logical_row_view.h"
#include "row_view/row_view_ops.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;  // runtime/execution_state.h


// The declared spelling of the first target equal to `name` under Unicode
// lower-casing, else `name` unchanged.
std::string resolve_output_target_name(std::string_view name, const std::vector<std::string>& output_targets);

// Registers the columns that `target` shows for rows of the source behind
// `view`, without collecting a row. An error text ends the call.
Status declare_target_columns(OutputCollectors& collectors, const std::string& target, const LogicalRowView& view,
                              const std::vector<std::string>& step_keep, const std::vector<std::string>& step_drop,
                              const RenameMap& step_rename, const std::vector<std::string>& target_keep,
                              const std::vector<std::string>& target_drop, const RenameMap& target_rename,
                              const std::unordered_set<std::string>& excluded);

// Appends the current row of the state's row view (which must be
// installed) to the collector of `target` (the declared spelling).
Status append_output_row(OutputCollectors& collectors, const std::string& target, const ExecutionState& state,
                         const std::vector<std::string>& step_keep, const std::vector<std::string>& step_drop,
                         const RenameMap& step_rename, const std::vector<std::string>& target_keep,
                         const std::vector<std::string>& target_drop, const RenameMap& target_rename,
                         const std::unordered_set<std::string>& excluded);

// Steps of the operations above.
Status register_row_view_columns(OutputCollector& collector, const LogicalRowView& output_view,
                                 const std::unordered_set<std::string>& excluded);
Result<OutputCell> resolve_output_cell(const LogicalRowView& output_view, std::string_view name);

}  // namespace tarnvel
