// ExecutionState: the mutable state of one step while its rows run. Created
// once per call before the pre-pass, handed by reference to every operation
// that evaluates or writes a row, released when the call ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "expressions/apply_registry.h"
#include "expressions/catalogs.h"
#include "expressions/lag_queues.h"
#include "expressions/prx_pattern_cache.h"
#include "expressions/python_value.h"
#include "expressions/value.h"
#include "row_view/logical_row_view.h"

namespace tarnvel {

struct ExecutionRegistry;  // row_cursor/execution_registry.h

struct ExecutionState {
  ExecutionState();
  ~ExecutionState();
  ExecutionState(const ExecutionState&) = delete;
  ExecutionState& operator=(const ExecutionState&) = delete;

  // The logical row of the source being read; absent until the row loop
  // installs the first source's view.
  std::optional<LogicalRowView> row_view;
  LagQueues lag_queues;
  // SUM totals keyed by the target trimmed and upper-cased.
  NameMap<double> sum_accumulators;
  // RETAIN values keyed by the name exactly as written.
  std::unordered_map<std::string, RuntimeValue> retained_values;
  // The names written during the current row, keyed by trimmed upper-cased
  // name. Only whether a name is present is read; the values themselves live
  // in the row view, so each entry holds an empty value rather than a second
  // copy of what was written (which may be a text of up to the text bound).
  // Cleared for every row; its slots stay, so a row's writes allocate nothing.
  NameMap<LogicalValue> row_assigned;
  // ARRAY name exactly as written -> element variable names.
  std::unordered_map<std::string, std::vector<std::string>> arrays;
  // "output:{target lower-cased}" -> rows that passed the target's WHERE=.
  std::unordered_map<std::string, int64_t> output_counters;
  std::shared_ptr<ExecutionRegistry> registry;
  ApplyRegistry apply_registry;
  FormatCatalog numeric_formats;
  FormatCatalog character_formats;
  InformatCatalog informats;
  // 0-based index of the current row within the current source.
  uint64_t current_row = 0;
  // Where lead() and shift() read a source column on another row of the
  // current source: a view with that source's bindings and cursors, read as
  // a snapshot on that row reads (source columns only, no written and no
  // automatic values). The frame loop points it at its layout of the
  // source; left null, the row view is read.
  const LogicalRowView* other_rows = nullptr;
  // apply()'s conversions: the Python types they look up, kept for the call.
  PythonTypes python_types;
  // Compiled prxmatch()/prxchange() patterns, reused across the call's rows.
  PrxPatternCache prx_patterns;
};

}  // namespace tarnvel
