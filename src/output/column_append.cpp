#include "output/column_append.h"

#include <new>
#include <string>
#include <utility>

#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"

namespace tarnvel {
namespace {

constexpr const char* kOutOfMemory = "out of memory while collecting output rows";

void record_failure(OutputCollector& collector, std::string message) {
  if (collector.append_failed) return;
  collector.append_failed = true;
  collector.append_failure = std::move(message);
}

// The columns of the collector in column order (rebuilt when columns were
// added since).
const std::vector<OutputColumn*>& columns_of(OutputCollector& collector) {
  CellListIndex& index = collector.cell_lists;
  if (index.lists.size() != collector.column_order.size() || index.list_count != collector.column_cells.size()) {
    index.lists.clear();
    for (const std::string& name : collector.column_order) {
      auto found = collector.column_cells.find(name);
      OutputColumn* column = found == collector.column_cells.end() ? nullptr : &found->second;
      if (column != nullptr && collector.generic_columns) column->demote();
      index.lists.push_back(column);
    }
    index.list_count = collector.column_cells.size();
  }
  return index.lists;
}

OutputColumn* column_at(OutputCollector& collector, size_t column) {
  const std::vector<OutputColumn*>& columns = columns_of(collector);
  if (column < columns.size() && columns[column] != nullptr) return columns[column];
  record_failure(collector, column < collector.column_order.size()
                                ? "missing output column buffer for '" + collector.column_order[column] + "'"
                                : "output column index out of range: " + std::to_string(column));
  return nullptr;
}

// Runs one append, turning a failed allocation into the row's failure.
template <typename Append>
void guarded(OutputCollector& collector, size_t column, Append append) {
  OutputColumn* target = column_at(collector, column);
  if (target == nullptr) return;
  try {
    append(*target);
  } catch (const std::bad_alloc&) {
    record_failure(collector, kOutOfMemory);
  } catch (const std::length_error&) {
    record_failure(collector, kOutOfMemory);
  }
}

}  // namespace

std::optional<size_t> find_output_column(const OutputCollector& collector, std::string_view name) {
  for (size_t i = 0; i < collector.column_order.size(); ++i) {
    if (collector.column_order[i] == name) return i;
  }
  return std::nullopt;
}

void append_scalar(OutputCollector& collector, size_t column, const RuntimeValue& value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append(value); });
}

void append_number(OutputCollector& collector, size_t column, double value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_number(value); });
}

void append_integer(OutputCollector& collector, size_t column, int64_t value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_integer(value); });
}

void append_text(OutputCollector& collector, size_t column, std::string_view value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_text(value); });
}

void append_bool(OutputCollector& collector, size_t column, bool value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_bool(value); });
}

void append_missing(OutputCollector& collector, size_t column) {
  guarded(collector, column, [](OutputColumn& target) { target.append_null(); });
}

void append_source_cell(OutputCollector& collector, size_t column, const SourceCell& cell) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_source_cell(cell); });
}

void append_source(OutputCollector& collector, size_t column, SourceId source, uint64_t slot, uint64_t row) {
  if (!collector.registry) {
    record_failure(collector, "output collector has no execution registry");
    return;
  }
  auto cursor = lookup_source(*collector.registry, source);
  if (!cursor.ok()) {
    record_failure(collector, display_source_registry_error(cursor.error()));
    return;
  }
  const RuntimeValue* borrowed = nullptr;
  RuntimeValue value;
  std::optional<SourceCell> cell;
  Status read = read_cursor_cell_into(**cursor.value(), row, slot, borrowed, value, cell);
  if (!read.ok()) {
    record_failure(collector, std::move(read).error());
    return;
  }
  if (cell) {
    append_source_cell(collector, column, *cell);
  } else {
    append_scalar(collector, column, borrowed != nullptr ? *borrowed : value);
  }
}

Status end_row(OutputCollector& collector) {
  const std::vector<OutputColumn*>& columns = columns_of(collector);
  const uint64_t rows = collector.row_count + 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    OutputColumn* column = columns[i];
    if (column == nullptr) continue;
    if (column->size() + 1 == rows) {
      try {
        column->append_null();
      } catch (const std::bad_alloc&) {
        record_failure(collector, kOutOfMemory);
      }
    } else if (column->size() != rows) {
      record_failure(collector, "output column '" + collector.column_order[i] + "' got " +
                                    std::to_string(column->size()) + " values for " + std::to_string(rows) + " rows");
    }
  }
  if (collector.append_failed) {
    collector.append_failed = false;
    return fail(std::move(collector.append_failure));
  }
  collector.row_count = rows;
  return ok_status();
}

}  // namespace tarnvel
