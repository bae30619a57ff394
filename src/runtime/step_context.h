// The read-only context that the row loop hands to the statement executor
// and to row output.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output/output_collector.h"
#include "runtime/runtime_program.h"

namespace tarnvel {

struct StepContext {
  std::optional<std::string> default_target;
  std::vector<std::string> output_targets;  // declared, as written
  // Output-target options keyed by the lower-cased target name.
  std::unordered_map<std::string, const RuntimeDatasetOptions*> target_options;
  std::vector<std::string> keep_names;
  std::vector<std::string> drop_names;
  RenameMap rename_map;
  OutputCollectors* collectors = nullptr;
  std::unordered_set<std::string> excluded_output_names;
  // For each top-level statement, the END that closes a block opened there
  // (see matching_block_ends); computed once per step.
  std::vector<size_t> block_ends;
};

}  // namespace tarnvel
