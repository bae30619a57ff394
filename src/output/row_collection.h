// Moving rows from the logical row view into the output collectors: the
// columns each target shows (after the step's and the target's KEEP, DROP
// and RENAME), declared before the row loop and extended by rows that bring
// new columns, and one cell per column for every emitted row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output/output_collector.h"
#include "row_view/logical_row_view.h"
#include "support/result.h"

namespace tarnvel {

// The declared spelling of the first target equal to `name` under Unicode
// lower-casing, else `name` unchanged.
std::string resolve_output_target_name(std::string_view name, const std::vector<std::string>& output_targets);

// Registers the columns that `target` shows for rows of the source behind
// `view`, without collecting a row. An error text ends the call.
Status declare_target_columns(OutputCollectorMap& collectors, const std::string& target, const LogicalRowView& view,
                              const ProjectionSet& step_set, const ProjectionSet& target_set,
                              const ExcludedOutputNames& excluded);

// Appends the current row of `view` (null when no view is installed) to the
// collector of `target` (the declared spelling).
Status append_output_row(OutputCollectorMap& collectors, const std::string& target, const LogicalRowView* view,
                         const ProjectionSet& step_set, const ProjectionSet& target_set,
                         const ExcludedOutputNames& excluded);

// Steps of the two operations above.
Status register_row_view_columns(OutputCollector& collector, const LogicalRowView& output_view,
                                 const ExcludedOutputNames& excluded);
Result<OutputCell> resolve_output_cell(const LogicalRowView& output_view, std::string_view name);

}  // namespace tarnvel
