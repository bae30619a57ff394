#include "output/row_collection.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "output/output_field.h"
#include "row_cursor/source_cursor.h"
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
  const std::vector<std::string>& keep;
  const std::vector<std::string>& drop;
  const RenameMap& rename;

  bool empty() const { return keep.empty() && drop.empty() && rename.empty(); }
};

bool is_excluded(const std::unordered_set<std::string>& excluded, std::string_view name) {
  for (const std::string& candidate : excluded) {
    if (unicode::ascii_iequals(candidate, name)) return true;
  }
  return false;
}

Result<OutputView> derive_output_row_view(const LogicalRowView& view, const ProjectionSet& step_set,
                                          const ProjectionSet& target_set) {
  OutputView out;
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
  for (const ProjectionSet* set : {&step_set, &target_set}) {
    auto projected = apply_output_projection(*out.owned, set->keep, set->drop, set->rename);
    if (!projected.ok()) return fail(display_row_view_error(projected.error()));
  }
  return out;
}

bool same_registered_view(const OutputCollector::RegisteredView& last, const LogicalRowView& view,
                          const std::unordered_set<std::string>& excluded) {
  if (!last.valid || last.excluded != &excluded || last.names.size() != view.bindings.size()) return false;
  for (size_t i = 0; i < view.bindings.size(); ++i) {
    const std::shared_ptr<const ArrowFieldInfo>* field = i < view.fields.size() ? &view.fields[i] : nullptr;
    if (last.names[i] != view.bindings[i].logical_name) return false;
    if ((field != nullptr ? field->get() : nullptr) != last.fields[i].get()) return false;
  }
  return true;
}

void remember_registered_view(OutputCollector::RegisteredView& last, const LogicalRowView& view,
                              const std::unordered_set<std::string>& excluded) {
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
  auto existing = collector.source_field_keys_folded.find(folded);
  if (existing == collector.source_field_keys_folded.end()) {
    collector.source_fields.insert_or_assign(name, field);
    collector.source_field_keys_folded.emplace(folded, name);
    return ok_status();
  }
  const arrow_c::FieldRef& stored = collector.source_fields.at(existing->second);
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
  const std::string lowered = unicode::to_lower(name);
  for (const std::string& target : output_targets) {
    if (unicode::to_lower(target) == lowered) return target;
  }
  return std::string(name);
}

Status register_row_view_columns(OutputCollector& collector, const LogicalRowView& output_view,
                                 const std::unordered_set<std::string>& excluded) {
  if (same_registered_view(collector.last_registered, output_view, excluded)) return ok_status();
  for (const ColumnRef& column : collect_column_refs(output_view)) {
    const std::string& name = column.binding->logical_name;
    if (is_excluded(excluded, name)) continue;
    const std::string folded = unicode::ascii_lower(name);
    if (!collector.columns_fixed && collector.column_keys_folded.count(folded) == 0) {
      collector.column_order.push_back(name);
      collector.column_cells.insert_or_assign(
          name, std::vector<OutputCell>(collector.row_count, OutputCell{RuntimeValue::null()}));
      collector.column_keys_folded.emplace(folded, name);
    }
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
      cell.value = ref.stored->value;
      return;
  }
}

// The cell list of every column of the collector, in column order.
const std::vector<std::vector<OutputCell>*>& cell_lists_of(OutputCollector& collector) {
  CellListIndex& index = collector.cell_lists;
  if (index.lists.size() != collector.column_order.size() || index.list_count != collector.column_cells.size()) {
    index.lists.clear();
    for (const std::string& name : collector.column_order) {
      auto cells = collector.column_cells.find(name);
      index.lists.push_back(cells == collector.column_cells.end() ? nullptr : &cells->second);
    }
    index.list_count = collector.column_cells.size();
  }
  return index.lists;
}

// The capacity a full cell list grows to: at least twice its size and, when
// the current source goes on at the rate of output seen so far, room for the
// rows the target is heading for, though never more than eight times its
// size at once. A list then grows a few times rather than by doubling all
// the way, which saves copying the cells and touching memory twice.
size_t next_capacity(size_t size, const ExecutionState& state) {
  const size_t doubled = std::max<size_t>(16, size * 2);
  uint64_t source_rows = 0;
  for (const auto& [id, cursor] : state.row_view->cursors)
    if (cursor) source_rows = std::max(source_rows, cursor->row_count);
  const uint64_t rows_done = state.current_row + 1;
  if (source_rows <= rows_done) return doubled;
  const double heading_for = static_cast<double>(size + 1) * static_cast<double>(source_rows) /
                             static_cast<double>(rows_done) * 1.125;
  const size_t most = std::max<size_t>(16, size * 8);
  return std::max(doubled, heading_for >= static_cast<double>(most) ? most : static_cast<size_t>(heading_for));
}

// Room for one more cell; a list too large for memory is an error, not a crash.
Status make_room(std::vector<OutputCell>& cells, const ExecutionState& state) {
  if (cells.size() < cells.capacity()) return ok_status();
  try {
    cells.reserve(next_capacity(cells.size(), state));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while collecting output rows");
  } catch (const std::length_error&) {
    return fail("out of memory while collecting output rows");
  }
  return ok_status();
}

}  // namespace

Result<OutputCell> resolve_output_cell(const LogicalRowView& output_view, std::string_view name) {
  ColumnValueRef ref;
  auto found = lookup_logical_value_into(output_view, name, ref);
  if (!found.ok()) return fail(display_row_view_error(found.error()));
  OutputCell cell;
  copy_found_value(cell, found.value(), ref);
  return cell;
}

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
  if (!state.row_view) return fail("logical row view is required for output projection");
  OutputCollector& collector = found->second;
  TV_ASSIGN_OR_RETURN(OutputView output_view,
                      derive_output_row_view(*state.row_view, ProjectionSet{step_keep, step_drop, step_rename},
                                             ProjectionSet{target_keep, target_drop, target_rename}));
  const LogicalRowView& view = output_view.get();
  TV_TRY_STATUS(register_row_view_columns(collector, view, excluded));
  const std::vector<std::vector<OutputCell>*>& lists = cell_lists_of(collector);
  ColumnValueRef ref;
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::string& name = collector.column_order[i];
    auto found = lookup_logical_value_into(view, name, ref);
    if (!found.ok()) return fail(display_row_view_error(found.error()));
    if (lists[i] == nullptr) return fail("missing output column buffer for '" + name + "'");
    TV_TRY_STATUS(make_room(*lists[i], state));
    copy_found_value(lists[i]->emplace_back(), found.value(), ref);
  }
  ++collector.row_count;
  return ok_status();
}

}  // namespace tarnvel
