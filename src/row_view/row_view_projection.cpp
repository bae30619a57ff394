// Deriving from a row view without running the step: the KEEP/DROP/RENAME
// projection, snapshots of other rows and the column list for the output.
#include <optional>

#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "row_view/source_column_reader.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

std::string key_of(std::string_view name) {
  auto key = normalize_logical_name_checked(name);
  return key.ok() ? std::move(key).value() : std::string();
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& candidate : names)
    if (unicode::ascii_iequals(candidate, name)) return true;
  return false;
}

}  // namespace

Result<void, RowViewError> apply_output_projection(LogicalRowView& view, const std::vector<std::string>& keep,
                                                   const std::vector<std::string>& drop, const RenameMap& rename,
                                                   std::vector<size_t>* origins) {
  if (keep.empty() && drop.empty() && rename.empty()) {
    view.projected = true;
    return {};
  }
  std::vector<size_t> kept_from;
  std::vector<ColumnBinding> bindings;
  std::vector<std::shared_ptr<const ArrowFieldInfo>> fields;
  NameMap<LogicalValue> values;
  bindings.reserve(view.bindings.size());
  fields.reserve(view.bindings.size());
  for (size_t i = 0; i < view.bindings.size(); ++i) {
    const ColumnBinding& binding = view.bindings[i];
    if (!keep.empty() && !listed(keep, binding.logical_name)) continue;
    if (listed(drop, binding.logical_name)) continue;
    std::string new_name = binding.logical_name;
    for (const auto& [old_name, renamed] : rename) {
      if (unicode::ascii_iequals(old_name, binding.logical_name)) {
        new_name = renamed;
        break;
      }
    }
    const std::string old_key = key_of(binding.logical_name);
    std::string new_key = key_of(new_name);
    BindingKind kind = binding.kind;
    auto value = view.owned_values.find(old_key);
    if (auto* owned = std::get_if<OwnedBinding>(&kind)) {
      if (value == view.owned_values.end()) value = view.owned_values.find(owned->binding_name);
      // The value moves to the new name, and so does the binding's key: a
      // renamed column reads its own value, never one left under its old
      // name by another column.
      owned->binding_name = new_key;
    }
    if (value != view.owned_values.end()) values.insert_or_assign(new_key, value->second);
    bindings.push_back(ColumnBinding{std::move(new_name), std::move(kind)});
    fields.push_back(view.fields[i]);
    if (origins != nullptr) kept_from.push_back((*origins)[i]);
  }
  TV_ASSIGN_OR_RETURN(auto index, build_logical_name_index(bindings));
  view.bindings = std::move(bindings);
  view.fields = std::move(fields);
  view.name_index = std::move(index);
  // Written values are keyed by the kept columns' new names only: a value
  // written to a dropped or renamed-away name must not shadow the column
  // that now carries that name.
  view.owned_values = std::move(values);
  view.projected = true;
  if (origins != nullptr) *origins = std::move(kept_from);
  return {};
}

Result<void, RowViewError> check_row_for_snapshot(const LogicalRowView& view, uint64_t row) {
  // The bindings of a view nearly always share one source: its cursor and
  // the batch holding the row are found once, and check_row_slot is asked
  // only for the text of a failure.
  std::optional<SourceId> last_id;
  const SourceCursor* cursor = nullptr;
  std::optional<RowLocation> location;
  for (const ColumnBinding& binding : view.bindings) {
    const auto* source = std::get_if<SourceBinding>(&binding.kind);
    if (source == nullptr) continue;
    auto error = [&](std::string message) {
      return make_error(RowViewError{
          InvalidSourceBindingError{binding.logical_name, source->source_id, source->slot, std::move(message)}});
    };
    if (last_id != source->source_id) {
      cursor = view_cursor(view, source->source_id);
      if (cursor == nullptr) return error("source cursor is not available");
      last_id = source->source_id;
      Result<RowLocation> located = locate_row(*cursor->view, row);
      location.reset();
      if (located.ok()) location = located.value();
    }
    const SourceView& source_view = *cursor->view;
    const bool holds = location && source->slot < source_view.column_names.size() &&
                       location->batch < source_view.batches.size() &&
                       source->slot < source_view.batches[location->batch].columns.size();
    if (holds) continue;
    if (auto checked = check_row_slot(source_view, row, source->slot); !checked.ok())
      return error(std::move(checked).error());
  }
  return {};
}

Result<LogicalRowView, RowViewError> snapshot_row_view(const LogicalRowView& view, uint64_t row) {
  TV_TRY_STATUS(check_row_for_snapshot(view, row));
  LogicalRowView snapshot;
  snapshot.bindings = view.bindings;
  snapshot.fields = view.fields;
  snapshot.name_index = view.name_index;
  snapshot.registry = view.registry;
  snapshot.cursors = view.cursors;
  snapshot.current_row = row;
  snapshot.projected = view.projected;
  return snapshot;
}

std::vector<ColumnRef> collect_column_refs(const LogicalRowView& view) {
  std::vector<ColumnRef> refs;
  refs.reserve(view.bindings.size());
  for (size_t i = 0; i < view.bindings.size(); ++i) refs.push_back(ColumnRef{&view.bindings[i], &view.fields[i]});
  return refs;
}

}  // namespace tarnvel
