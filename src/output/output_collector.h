// The rows of one output target as the row loop collects them, before they
// become a pyarrow table: one OutputCollector per declared target, keyed by
// the target's name exactly as the program declares it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "arrow_c/data_type.h"
#include "expressions/value.h"
#include "output/output_column.h"
#include "row_cursor/source_id.h"
#include "row_view/logical_row_view.h"

namespace tarnvel {

struct ExecutionRegistry;  // row_cursor/execution_registry.h

// The column of each name of an OutputCollector's column_order, in that
// order, so that a row reaches its columns without looking names up.
// Entries of column_cells stay where they are while rows are collected
// (nothing erases them); the index is rebuilt whenever the column list or
// the number of columns changes, and a copied or moved collector starts
// without one.
struct CellListIndex {
  CellListIndex() = default;
  CellListIndex(const CellListIndex&) {}
  CellListIndex(CellListIndex&&) noexcept {}
  CellListIndex& operator=(const CellListIndex&) {
    lists.clear();
    keys.clear();
    return *this;
  }
  CellListIndex& operator=(CellListIndex&&) noexcept {
    lists.clear();
    keys.clear();
    return *this;
  }
  ~CellListIndex() = default;

  std::vector<OutputColumn*> lists;  // null for a name without a column
  size_t list_count = 0;              // column_cells.size() when built
  // The row view's key of each name of column_order, computed once (names
  // are only ever added to its end).
  std::vector<std::string> keys;
};

struct OutputCollector {
  // Output columns in table order: the plan's projected columns (each name
  // once, at its first place), or the names in order of first registration.
  std::vector<std::string> column_order;
  // Keeps the registry, and through it the input data that collected source
  // cells refer to, alive until the collector goes.
  std::shared_ptr<ExecutionRegistry> registry;
  // Exact column name -> its column, one entry per appended row.
  std::unordered_map<std::string, OutputColumn> column_cells;
  // ASCII-lower-cased output name -> source name: the plan's RENAME inverted.
  std::unordered_map<std::string, std::string> source_names_by_output;
  // Exact output column name -> type text of the plan.
  std::unordered_map<std::string, std::string> type_expectations;
  // Column name (as first registered) -> the Arrow field of the source
  // column bound under it.
  std::unordered_map<std::string, arrow_c::FieldRef> source_fields;
  uint64_t row_count = 0;
  // The plan fixed the columns: registration adds none.
  bool columns_fixed = false;

  // Indexes that keep registration free of linear scans: ASCII-lower-cased
  // name -> the exact key in column_cells / source_fields.
  std::unordered_map<std::string, std::string> column_keys_folded;
  std::unordered_map<std::string, std::string> source_field_keys_folded;
  // The column list of the output view registered last, with the fields
  // that were checked for it; an output view with the same list registers
  // nothing new, so rows skip the registration work.
  struct RegisteredView {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const ArrowFieldInfo>> fields;
    const void* excluded = nullptr;
    bool valid = false;
  } last_registered;
  CellListIndex cell_lists;
  // Every column keeps generic cells and every source cell is read through
  // the decoder: the road that typed columns must match, kept for
  // comparisons.
  bool generic_columns = false;
  // How the cells of each input array met so far are read (directly or
  // through the decoder), so that an array is judged once however often
  // the rows of several sources alternate.
  std::unordered_map<const void*, SourceReadCache::Kind> source_array_kinds;
  // The first failure of a row being appended, reported when it ends.
  std::string append_failure;
  bool append_failed = false;
};

// Declared target name -> collector. Iteration order is not defined.
using OutputCollectors = std::unordered_map<std::string, OutputCollector>;

}  // namespace tarnvel
