/*
 * Opens Arrow input streams as cursors and reads single cells from them. A cursor needs a SourceId
 * and, for nested columns, a registry handle before cells can be read. A nested column yields a
 * SourceCell that points back into the source data. Any other column is read from its decoded form
 * as a borrowed or owned value. Slot order checking matches column names to the plan's order after
 * trimming and upper-casing.
 */
#include "row_cursor/source_cursor.h"

#include <algorithm>
#include <unordered_map>

#include "pyref/py_ref.h"
#include "pyref/python_text.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cell.h"
#include "source_view/stream_import.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

Result<SourceCursor> open_source_cursor(PyObject* stream_object) {
  TV_ASSIGN_OR_RETURN(SourceView view, import_arrow_stream(stream_object));
  SourceCursor cursor;
  // The names and row count are copied out before the view is moved into its shared form.
  cursor.column_names = view.column_names;
  cursor.row_count = view.row_count;
  cursor.view = share_source_view(std::move(view));
  return cursor;
}

Result<std::shared_ptr<SourceCursor>> import_input_stream(PyObject* input_streams, const std::string& dataset_name) {
  PyRef key = PyRef::steal(
      PyUnicode_FromStringAndSize(dataset_name.data(), static_cast<Py_ssize_t>(dataset_name.size())));
  if (!key) return fail("input_streams lookup failed: " + take_python_error_text());
  // A strong reference: reading the stream may run Python code (a reader
  // fed by a generator), which could drop the dict's own reference.
  PyObject* raw_item = nullptr;
  const int found = PyDict_GetItemRef(input_streams, key.get(), &raw_item);
  // The reference is owned before `found` is checked, so it is released on every return path.
  PyRef item = PyRef::steal(raw_item);
  if (found < 0) return fail("input_streams lookup failed: " + take_python_error_text());
  // A dataset missing from the dict is not an error: the caller gets a null cursor.
  if (found == 0) return std::shared_ptr<SourceCursor>();
  TV_ASSIGN_OR_RETURN(SourceCursor cursor, open_source_cursor(item.get()));
  return std::make_shared<SourceCursor>(std::move(cursor));
}

namespace {

std::string slot_order_key(std::string_view name) {
  // Keys are trimmed and upper-cased, so " id" and "ID" match.
  return unicode::to_upper(unicode::trim_white_space(name));
}

// An empty weak_ptr (never pointed anywhere), as opposed to an expired one.
bool never_attached(const std::weak_ptr<ExecutionRegistry>& handle) {
  const std::weak_ptr<ExecutionRegistry> empty;
  // Returns true only when the handle shares no owner with an empty weak_ptr. An expired handle
  // still has an owner, so it passes this test and fails later in create_source_cell.
  return !handle.owner_before(empty) && !empty.owner_before(handle);
}

}  // namespace

Status check_source_slot_order(const SourceCursor& cursor, const std::vector<std::string>& slot_order) {
  // An empty order constrains nothing.
  if (slot_order.empty()) return ok_status();
  std::unordered_map<std::string, size_t> positions;
  positions.reserve(slot_order.size());
  // If two names normalise alike, the later position wins.
  for (size_t i = 0; i < slot_order.size(); ++i) positions[slot_order_key(slot_order[i])] = i;
  size_t bound = 0;
  for (const std::string& name : cursor.column_names) {
    // Columns not in the order are ignored.
    auto it = positions.find(slot_order_key(name));
    if (it == positions.end()) continue;
    // Each matched column must come strictly after the previous one. With order [A, B] and columns
    // [b, a], b sets the bound to 2 and a (position 0) fails. Two columns that map to the same
    // position also fail.
    if (it->second < bound)
      return fail("source slot order mismatch: cursor slot '" + name +
                  "' violates row_loop_plan.source_slot_order");
    bound = it->second + 1;
  }
  return ok_status();
}

Status assign_cursor_source_id(SourceCursor& cursor, SourceId id) {
  // Assigning the same id again succeeds; only a different id is refused.
  if (cursor.source_id && *cursor.source_id != id)
    return fail("source cursor already belongs to source id " + source_id_text(*cursor.source_id));
  cursor.source_id = id;
  return ok_status();
}

Status attach_registry_handle(SourceCursor& cursor, std::weak_ptr<ExecutionRegistry> registry) {
  // An expired handle is refused at attach time, while an empty one is caught later by
  // never_attached.
  if (registry.expired()) return fail("source registry was already released");
  cursor.registry = std::move(registry);
  return ok_status();
}

Status read_cursor_cell_into(const SourceCursor& cursor, uint64_t row, uint64_t slot, const RuntimeValue*& borrowed,
                             RuntimeValue& value, std::optional<SourceCell>& cell) {
  if (slot >= cursor.column_names.size()) return fail("source slot index out of range: " + std::to_string(slot));
  if (row >= cursor.row_count) return fail("row index out of range: " + std::to_string(row));
  if (!cursor.source_id) return fail("source cursor is not registered in an execution registry");
  SourceView& view = *cursor.view;
  // The checks of check_row_slot, with the batch located once for both the
  // type test and the decoded read.
  if (slot >= view.column_names.size()) return fail("source slot index out of range: " + std::to_string(slot));
  if (row >= view.row_count) return fail("row index out of range: " + std::to_string(row));
  // Finds the last batch start at or below `row`. With starts [0, 10, 25] and row 12, upper_bound
  // stops at 25 (index 2), so the batch is 1 and row_in_batch is 2.
  auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
  const size_t batch_index = after == view.batch_starts.begin() ? 0 : static_cast<size_t>(after - view.batch_starts.begin()) - 1;
  if (batch_index >= view.batches.size() || batch_index >= view.batch_starts.size())
    return fail("source batch index out of range: " + std::to_string(batch_index));
  const uint64_t row_in_batch = row - view.batch_starts[batch_index];
  const arrow_c::RecordBatch& batch = view.batches[batch_index];
  if (slot >= batch.columns.size()) return fail("source slot index out of range: " + std::to_string(slot));
  // For a nested column, only `cell` is set; `borrowed` and `value` are left as they were.
  if (arrow_c::is_nested_source_kind(batch.columns[slot]->type->id)) {
    if (never_attached(cursor.registry)) return fail("source cursor has no execution registry handle");
    TV_ASSIGN_OR_RETURN(SourceCell made, create_source_cell(cursor.registry, *cursor.source_id, row, slot));
    cell = std::move(made);
    return ok_status();
  }
  // Clearing `cell` marks the result as a scalar for callers reusing the same optional.
  cell.reset();
  TV_ASSIGN_OR_RETURN(const DecodedColumn* column, decoded_column_at(view, batch_index, slot));
  if (row_in_batch >= static_cast<uint64_t>(column->length))
    return fail("row index out of range: " + std::to_string(row));
  // The reader fills either `borrowed` or `value`.
  read_decoded_cell(*column, static_cast<int64_t>(row_in_batch), borrowed, value);
  return ok_status();
}

Result<CursorCell> read_cursor_cell(const SourceCursor& cursor, uint64_t row, uint64_t slot) {
  CellValue scalar;
  std::optional<SourceCell> cell;
  TV_TRY_STATUS(read_cursor_cell_into(cursor, row, slot, scalar.borrowed, scalar.value, cell));
  // A nested column gives a SourceCell, and any other column gives the scalar pair.
  if (cell) return CursorCell(std::move(*cell));
  return CursorCell(std::move(scalar));
}

}  // namespace tarnvel
