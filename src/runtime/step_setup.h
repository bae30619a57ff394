// Step set-up: what one scan over the top-level statements collects for the
// row loop, the names that never become output columns, and the names the
// step assigns.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/runtime_program.h"

namespace tarnvel {

struct StepWhereEvaluated {
  const RuntimeStatement* statement = nullptr;  // the WHERE statement (the program outlives the loop)
  const RuntimeExpression* condition = nullptr;
};
using StepWhere = std::variant<std::monostate, RuntimeDeferred, StepWhereEvaluated>;

struct StepScan {
  std::vector<std::string> set_datasets;  // as written, duplicates kept
  std::unordered_map<std::string, const RuntimeDatasetOptions*> set_options;  // lower-cased name
  std::unordered_map<std::string, std::string> in_var_by_dataset;            // lower-cased name
  std::vector<std::string> in_vars;  // sorted by bytes, unique
  std::optional<std::string> indsname_var;
  std::optional<std::string> end_var;
  StepWhere step_where;
  std::vector<std::string> keep_names, drop_names, retain_names, by_names;
  RenameMap rename_map;
  std::unordered_map<std::string, const RuntimeDatasetOptions*> target_options;  // lower-cased target
};

// Position (from 1) and kind of the first top-level SKIPPED statement.
std::optional<std::pair<size_t, std::string>> first_skipped_statement(const RuntimeProgram& program);

// Empty `set_datasets` means the step has no SET dataset.
StepScan scan_statements(const RuntimeProgram& program);

std::unordered_set<std::string> excluded_output_names(const StepScan& scan);

// A target's options by its lower-cased name; empty options when it has none.
const RuntimeDatasetOptions& options_of_target(
    const std::unordered_map<std::string, const RuntimeDatasetOptions*>& target_options, const std::string& lower_name);

std::vector<std::string> collect_assigned_names(const std::vector<RuntimeStatement>& statements);

// True when no loaded source still carries an input option other than IN=.
bool check_input_options_consumed(const std::vector<std::string>& source_names, const StepScan& scan);

}  // namespace tarnvel
