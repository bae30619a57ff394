/*
 * Creates and resolves source cells, each holding a weak registry handle, a source id, a row and a
 * slot. Every accessor locks the registry, looks up the cursor, and then reads from the cursor's
 * view. If the registry has been released, the accessor returns an error instead of reaching the
 * data. Creation checks the id, row and slot up front, while the accessors check them again on
 * every use.
 */
#include "row_cursor/source_cell.h"

#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"

namespace tarnvel {

Result<SourceCell> create_source_cell(std::weak_ptr<ExecutionRegistry> registry, SourceId source_id, uint64_t row,
                                      uint64_t slot) {
  // The lock only keeps the registry alive during validation; the cell stores the weak handle, not
  // this share.
  std::shared_ptr<ExecutionRegistry> live = registry.lock();
  if (!live) return fail("source registry was released before cell creation");
  auto cursor = lookup_source(*live, source_id);
  if (!cursor.ok()) return fail(display_source_registry_error(cursor.error()));
  // The cursor is dereferenced here without a null check, so a registered cursor is expected to be
  // non-null.
  TV_TRY_STATUS(check_row_slot(*(**cursor)->view, row, slot));
  return SourceCell{std::move(registry), source_id, row, slot};
}

std::string nested_cell_error(const SourceCell& cell, std::string_view context) {
  std::string text = "nested source cell access is unsupported for ";
  text += context;
  text += " (source_id=" + source_id_text(cell.source_id) + ", row=" + std::to_string(cell.row) +
          ", slot=" + std::to_string(cell.slot) + ")";
  return text;
}

Result<std::shared_ptr<SourceCursor>> resolve_source_cell_cursor(const SourceCell& cell) {
  std::shared_ptr<ExecutionRegistry> registry = cell.registry.lock();
  if (!registry) return fail(nested_cell_error(cell, "registry lookup"));
  auto cursor = lookup_source(*registry, cell.source_id);
  if (!cursor.ok())
    return fail(nested_cell_error(cell, "registry lookup") + ": " + display_source_registry_error(cursor.error()));
  // Copies the shared_ptr, so the caller keeps the cursor alive even if the registry is released
  // afterwards.
  return **cursor;
}

Result<size_t> source_cell_batch_index(const SourceCell& cell) {
  TV_ASSIGN_OR_RETURN(std::shared_ptr<SourceCursor> cursor, resolve_source_cell_cursor(cell));
  // The batch index and the row within the batch are each located on their own call, so getting
  // both resolves the cursor twice.
  TV_ASSIGN_OR_RETURN(RowLocation location, locate_row(*cursor->view, cell.row));
  return location.batch;
}

Result<uint64_t> source_cell_row_in_batch(const SourceCell& cell) {
  TV_ASSIGN_OR_RETURN(std::shared_ptr<SourceCursor> cursor, resolve_source_cell_cursor(cell));
  TV_ASSIGN_OR_RETURN(RowLocation location, locate_row(*cursor->view, cell.row));
  return location.row_in_batch;
}

Result<arrow_c::ArrayRef> source_cell_array(const SourceCell& cell) {
  TV_ASSIGN_OR_RETURN(std::shared_ptr<SourceCursor> cursor, resolve_source_cell_cursor(cell));
  return source_column_array(*cursor->view, cell.row, cell.slot);
}

Result<arrow_c::FieldRef> source_cell_field(const SourceCell& cell) {
  TV_ASSIGN_OR_RETURN(std::shared_ptr<SourceCursor> cursor, resolve_source_cell_cursor(cell));
  const auto& fields = cursor->view->schema->fields;
  // The slot is checked against the schema's fields rather than the column names.
  if (cell.slot >= fields.size()) return fail("source slot index out of range: " + std::to_string(cell.slot));
  return fields[cell.slot];
}

}  // namespace tarnvel
