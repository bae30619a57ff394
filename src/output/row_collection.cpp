/*
 * Collects output rows per target. Each row's view is first reshaped by the step and target
 * KEEP/DROP/RENAME options. Its columns are then registered on the target's collector: new names
 * are appended in order unless the columns are fixed, and source fields are checked against
 * earlier ones. Every registered column then gets one value for the row before end_row closes it.
 * Names compare case-insensitively through ASCII-folded keys, and the last registered view is
 * remembered so an unchanged view skips registration. Plain source columns are copied straight
 * from their cursors where possible; other names go through the general logical lookup.
 */
#include "output/row_collection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "output/column_append.h"
#include "output/output_field.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// The view a target sees: the row view itself when no option applies, else
// a projected copy owned here.
struct OutputView {
  const LogicalRowView* borrowed = nullptr;
  std::optional<LogicalRowView> owned;

  const LogicalRowView& get() const { return owned ? *owned : *borrowed; }
};

// One projection option set: KEEP names, DROP names, RENAME map.
struct ProjectionSet {
  // References only: a ProjectionSet must not outlive the vectors and map it was built from; both
  // uses here are temporaries within one call.
  const std::vector<std::string>& keep;
  const std::vector<std::string>& drop;
  const RenameMap& rename;

  bool empty() const { return keep.empty() && drop.empty() && rename.empty(); }
};

// Linear scan with ASCII case-insensitive comparison, since the set's own lookup is
// case-sensitive; "Id" in the set excludes "ID".
bool is_excluded(const std::unordered_set<std::string>& excluded, std::string_view name) {
  for (const std::string& candidate : excluded) {
    if (unicode::ascii_iequals(candidate, name)) return true;
  }
  return false;
}

Result<OutputView> derive_output_row_view(const LogicalRowView& view, const ProjectionSet& step_set,
                                          const ProjectionSet& target_set) {
  OutputView out;
  // With no options the caller's view is borrowed, so that view must outlive the returned
  // OutputView.
  if (step_set.empty() && target_set.empty()) {
    out.borrowed = &view;
    return out;
  }
  // Everything but the name index, which the projection builds anew from
  // the bindings it keeps (at least one of the two sets is not empty).
  LogicalRowView& copy = out.owned.emplace();
  copy.bindings = view.bindings;
  copy.fields = view.fields;
  copy.registry = view.registry;
  copy.cursors = view.cursors;
  copy.owned_values = view.owned_values;
  copy.automatic_values = view.automatic_values;
  copy.current_row = view.current_row;
  copy.projected = view.projected;
  // Step options apply before target options, each to the result of the one before; the first
  // error stops the projection.
  for (const ProjectionSet* set : {&step_set, &target_set}) {
    auto projected = apply_output_projection(*out.owned, set->keep, set->drop, set->rename);
    if (!projected.ok()) return fail(display_row_view_error(projected.error()));
  }
  return out;
}

bool same_registered_view(const OutputCollector::RegisteredView& last, const LogicalRowView& view,
                          const std::unordered_set<std::string>& excluded) {
  // The excluded set is compared by address, not by contents; a different set object holding equal
  // names still registers again.
  if (!last.valid || last.excluded != &excluded || last.names.size() != view.bindings.size()) return false;
  for (size_t i = 0; i < view.bindings.size(); ++i) {
    // Field pointers are compared by identity; a binding past the end of fields counts as a null
    // field.
    const std::shared_ptr<const ArrowFieldInfo>* field = i < view.fields.size() ? &view.fields[i] : nullptr;
    if (last.names[i] != view.bindings[i].logical_name) return false;
    if ((field != nullptr ? field->get() : nullptr) != last.fields[i].get()) return false;
  }
  return true;
}

void remember_registered_view(OutputCollector::RegisteredView& last, const LogicalRowView& view,
                              const std::unordered_set<std::string>& excluded) {
  // valid is cleared first and set last, so last counts as valid only once names, fields and
  // excluded all describe this view.
  last.valid = false;
  last.names.clear();
  last.fields.clear();
  for (size_t i = 0; i < view.bindings.size(); ++i) {
    last.names.push_back(view.bindings[i].logical_name);
    last.fields.push_back(i < view.fields.size() ? view.fields[i] : nullptr);
  }
  last.excluded = &excluded;
  last.valid = true;
}

Status record_source_field(OutputCollector& collector, const std::string& name, const std::string& folded,
                           const std::shared_ptr<const ArrowFieldInfo>& field) {
  // The first field seen under a folded name is stored under that spelling; later ones, even
  // spelled differently, are checked against it.
  auto existing = collector.source_field_keys_folded.find(folded);
  if (existing == collector.source_field_keys_folded.end()) {
    collector.source_fields.insert_or_assign(name, field);
    collector.source_field_keys_folded.emplace(folded, name);
    return ok_status();
  }
  const arrow_c::FieldRef& stored = collector.source_fields.at(existing->second);
  // The same pointer skips the deep comparison; for example, "id" as int64 followed by "ID" as
  // int32 fails here.
  if (stored != field && !fields_compatible(*stored, *field)) {
    return fail("output column '" + name + "' has incompatible source field ownership");
  }
  return ok_status();
}

}  // namespace

std::string resolve_output_target_name(std::string_view name, const std::vector<std::string>& output_targets) {
  // Between ASCII names, Unicode lower-casing is ASCII lower-casing: no
  // lowered copies needed. Other names may lower-case to other lengths.
  const auto ascii = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // With targets {"Out"}, "OUT" returns "Out"; any non-ASCII target sends the name through the
  // Unicode path below.
  if (ascii(name)) {
    bool all_ascii = true;
    for (const std::string& target : output_targets) {
      if (!ascii(target)) {
        all_ascii = false;
        break;
      }
      if (unicode::ascii_iequals(target, name)) return target;
    }
    if (all_ascii) return std::string(name);
  }
  // Both sides are Unicode lower-cased, and targets are lowered afresh on each call.
  const std::string lowered = unicode::to_lower(name);
  for (const std::string& target : output_targets) {
    if (unicode::to_lower(target) == lowered) return target;
  }
  return std::string(name);
}

Status register_row_view_columns(OutputCollector& collector, const LogicalRowView& output_view,
                                 const std::unordered_set<std::string>& excluded) {
  // For an unchanged view with the same excluded set, columns and source fields were registered
  // already, so nothing is redone.
  if (same_registered_view(collector.last_registered, output_view, excluded)) return ok_status();
  for (const ColumnRef& column : collect_column_refs(output_view)) {
    const std::string& name = column.binding->logical_name;
    if (is_excluded(excluded, name)) continue;
    const std::string folded = unicode::ascii_lower(name);
    // Once columns_fixed is set, no new column is added, but source fields of known or unknown
    // names are still recorded.
    if (!collector.columns_fixed && collector.column_keys_folded.count(folded) == 0) {
      collector.column_order.push_back(name);
      collector.column_cells.insert_or_assign(
          name, OutputColumn::missing_rows(collector.row_count, collector.generic_columns));
      collector.column_keys_folded.emplace(folded, name);
    }
    // A binding with no field, or with a null field pointer, records nothing.
    if (column.field != nullptr && *column.field) {
      TV_TRY_STATUS(record_source_field(collector, name, folded, *column.field));
    }
  }
  remember_registered_view(collector.last_registered, output_view, excluded);
  return ok_status();
}

namespace {

// Stores the value a lookup found (or Null for no column) into `cell`.
void copy_found_value(OutputCell& cell, bool found, const ColumnValueRef& ref) {
  if (!found) {
    cell.value.emplace<RuntimeValue>();
    return;
  }
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      cell.value.emplace<RuntimeValue>(ref.source_scalar());
      return;
    case ColumnValueRef::Kind::SourceCell:
      cell.value.emplace<SourceCell>(*ref.cell);
      return;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      // Owned and automatic values already hold a RuntimeValue or SourceCell variant, which is
      // copied whole.
      cell.value = ref.stored->value;
      return;
  }
}

// The cursor that the name of `key` (its row view key) reads in `view`, with
// its slot, when the name is a source column that nothing written or
// automatic shadows; null otherwise, and the general lookup reads the name.
const SourceCursor* plain_source_column(const LogicalRowView& view, std::string_view key, uint64_t& slot) {
  if (key.empty() || view.automatic_values.find(key) != view.automatic_values.end()) return nullptr;
  auto bound = view.name_index.find(key);
  if (bound == view.name_index.end()) return nullptr;
  const auto* source = std::get_if<SourceBinding>(&view.bindings[bound->second].kind);
  if (source == nullptr || view.owned_values.find(key) != view.owned_values.end()) return nullptr;
  if (!view.registry || source->source_id.value >= view.registry->sources.size()) return nullptr;
  // The cursor must be the very one the registry holds for that source; any other cursor, or a
  // source id past the registry, goes the general way.
  auto cursor = view.cursors.find(source->source_id);
  if (cursor == view.cursors.end() || !cursor->second ||
      cursor->second.get() != view.registry->sources[source->source_id.value].cursor.get()) {
    return nullptr;
  }
  slot = source->slot;
  return cursor->second.get();
}

// Appends the value a lookup found (or a missing one for no column).
void append_found_value(OutputCollector& collector, size_t column, bool found, const ColumnValueRef& ref) {
  if (!found) {
    append_missing(collector, column);
    return;
  }
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      append_scalar(collector, column, ref.source_scalar());
      return;
    case ColumnValueRef::Kind::SourceCell:
      append_source_cell(collector, column, *ref.cell);
      return;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      if (const RuntimeValue* value = std::get_if<RuntimeValue>(&ref.stored->value)) {
        append_scalar(collector, column, *value);
      } else {
        append_source_cell(collector, column, std::get<SourceCell>(ref.stored->value));
      }
      return;
  }
}

}  // namespace

Result<OutputCell> resolve_output_cell(const LogicalRowView& output_view, std::string_view name) {
  ColumnValueRef ref;
  // found is a Result<bool>: an error for a failed lookup, false when no column has the name.
  auto found = lookup_logical_value_into(output_view, name, ref);
  if (!found.ok()) return fail(display_row_view_error(found.error()));
  OutputCell cell;
  copy_found_value(cell, found.value(), ref);
  return cell;
}

// Registers the target's columns from a projected view without appending a row; the projection
// runs before the target lookup, so its errors come first.
Status declare_target_columns(OutputCollectors& collectors, const std::string& target, const LogicalRowView& view,
                              const std::vector<std::string>& step_keep, const std::vector<std::string>& step_drop,
                              const RenameMap& step_rename, const std::vector<std::string>& target_keep,
                              const std::vector<std::string>& target_drop, const RenameMap& target_rename,
                              const std::unordered_set<std::string>& excluded) {
  TV_ASSIGN_OR_RETURN(OutputView output_view,
                      derive_output_row_view(view, ProjectionSet{step_keep, step_drop, step_rename},
                                             ProjectionSet{target_keep, target_drop, target_rename}));
  auto collector = collectors.find(target);
  if (collector == collectors.end()) return fail("output target is not declared: " + target);
  return register_row_view_columns(collector->second, output_view.get(), excluded);
}

Status append_output_row(OutputCollectors& collectors, const std::string& target, const ExecutionState& state,
                         const std::vector<std::string>& step_keep, const std::vector<std::string>& step_drop,
                         const RenameMap& step_rename, const std::vector<std::string>& target_keep,
                         const std::vector<std::string>& target_drop, const RenameMap& target_rename,
                         const std::unordered_set<std::string>& excluded) {
  auto found = collectors.find(target);
  if (found == collectors.end()) return fail("output target is not declared: " + target);
  // A missing row view fails after the target lookup, so an undeclared target is reported first.
  if (!state.row_view) return fail("logical row view is required for output projection");
  OutputCollector& collector = found->second;
  TV_ASSIGN_OR_RETURN(OutputView output_view,
                      derive_output_row_view(*state.row_view, ProjectionSet{step_keep, step_drop, step_rename},
                                             ProjectionSet{target_keep, target_drop, target_rename}));
  const LogicalRowView& view = output_view.get();
  TV_TRY_STATUS(register_row_view_columns(collector, view, excluded));
  std::vector<std::string>& keys = collector.cell_lists.keys;
  // keys caches the row-view key of each column_order entry; it is rebuilt whole if longer than
  // column_order, and extended as registration here appends names at the end.
  if (keys.size() > collector.column_order.size()) keys.clear();
  while (keys.size() < collector.column_order.size()) keys.push_back(NameKey(collector.column_order[keys.size()]).str());
  ColumnValueRef ref;
  for (size_t i = 0; i < collector.column_order.size(); ++i) {
    const std::string& name = collector.column_order[i];
    // A source column that reaches the output unchanged is read straight
    // from its input arrays (which pass on whole when read in row order)
    // where the element type allows.
    uint64_t slot = 0;
    // generic_columns turns off the direct path for every column.
    const SourceCursor* cursor = collector.generic_columns ? nullptr : plain_source_column(view, keys[i], slot);
    if (cursor != nullptr) {
      // When append_source_directly declines, the column falls back to the general lookup below,
      // which appends the value instead.
      if (append_source_directly(collector, i, *cursor, slot, view.current_row)) continue;
    }
    // ref is reused across columns; each lookup refills it.
    auto found = lookup_logical_value_into(view, name, ref);
    if (!found.ok()) return fail(display_row_view_error(found.error()));
    append_found_value(collector, i, found.value(), ref);
  }
  // end_row runs once, after every registered column has received one append for this row.
  return end_row(collector);
}

}  // namespace tarnvel
