// Reads and writes on a logical row view: owned columns, the per-row reset,
// automatic values, writes by the step and lookups by logical name.
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

// Trimmed and upper-cased, without the emptiness test (that comes with
// normalize_logical_name_checked on the result).
std::string upper_name(std::string_view name) {
  auto key = normalize_logical_name_checked(name);
  return key.ok() ? std::move(key).value() : std::string();
}

const LogicalValue kNullValue{RuntimeValue()};

}  // namespace

Result<void, RowViewError> declare_owned_column(LogicalRowView& view, std::string_view name) {
  TV_ASSIGN_OR_RETURN(std::string key, normalize_logical_name_checked(name));
  if (view.name_index.contains(key)) return {};
  if (view.projected) return make_error(RowViewError{NotVisibleError{std::string(name)}});
  view.bindings.push_back(ColumnBinding{std::string(unicode::trim_white_space(name)), OwnedBinding{key}});
  view.fields.emplace_back();
  view.name_index.emplace(std::move(key), view.bindings.size() - 1);
  return {};
}

void reset_view_for_row(LogicalRowView& view, uint64_t row, size_t base_count) {
  if (base_count < view.bindings.size()) {
    for (size_t i = base_count; i < view.bindings.size(); ++i) {
      auto it = view.name_index.find(upper_name(view.bindings[i].logical_name));
      if (it != view.name_index.end() && it->second == i) view.name_index.erase(it);
    }
    view.bindings.resize(base_count);
    view.fields.resize(base_count);
  }
  view.current_row = row;
}

Status begin_row_iteration(ExecutionState& state, int64_t counter) {
  state.row_assigned.clear();
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    // Equivalent to clearing both maps and storing a Null per Owned binding,
    // but the entries that every row sets again are reused in place, so a
    // row allocates nothing here.
    for (auto it = view.automatic_values.begin(); it != view.automatic_values.end();) {
      if (it->first == "_N_" || it->first == "_ERROR_") {
        ++it;
      } else {
        it = view.automatic_values.erase(it);
      }
    }
    for (auto it = view.owned_values.begin(); it != view.owned_values.end();) {
      auto bound = view.name_index.find(it->first);
      const OwnedBinding* owned =
          bound != view.name_index.end() ? std::get_if<OwnedBinding>(&view.bindings[bound->second].kind) : nullptr;
      if (owned != nullptr && owned->binding_name == it->first) {
        it->second.value.emplace<RuntimeValue>();
        ++it;
      } else {
        it = view.owned_values.erase(it);
      }
    }
    for (const ColumnBinding& binding : view.bindings) {
      if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
        auto [it, inserted] = view.owned_values.try_emplace(owned->binding_name, kNullValue);
        if (!inserted) it->second.value.emplace<RuntimeValue>();
      }
    }
  }
  TV_TRY_STATUS(set_automatic_value(state, "_N_", LogicalValue{RuntimeValue::number(static_cast<double>(counter))}));
  TV_TRY_STATUS(set_automatic_value(state, "_ERROR_", LogicalValue{RuntimeValue::number(0.0)}));
  return ok_status();
}

Status set_automatic_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  if (!state.row_view) return ok_status();
  const std::string upper = upper_name(name);
  auto key = normalize_logical_name_checked(upper);
  if (!key.ok()) return fail(display_row_view_error(key.error()));
  state.row_view->automatic_values.insert_or_assign(std::move(key).value(), std::move(value));
  return ok_status();
}

Status assign_logical_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  std::string upper = upper_name(name);
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    auto checked = normalize_logical_name_checked(upper);
    if (!checked.ok()) return fail(display_row_view_error(checked.error()));
    std::string& key = checked.value();
    if (view.name_index.contains(key)) {
      view.owned_values.insert_or_assign(key, value);
    } else if (view.projected) {
      return fail(display_row_view_error(RowViewError{NotVisibleError{upper}}));
    } else {
      view.bindings.push_back(ColumnBinding{upper, OwnedBinding{key}});
      view.fields.emplace_back();
      view.name_index.emplace(key, view.bindings.size() - 1);
      view.owned_values.insert_or_assign(std::move(key), value);
    }
  }
  state.row_assigned.insert_or_assign(std::move(upper), std::move(value));
  return ok_status();
}

Result<ColumnValueRef, RowViewError> read_source_binding(const LogicalRowView& view, std::string_view logical_name,
                                                         SourceId source_id, uint64_t slot) {
  auto error = [&](std::string message) {
    return make_error(
        RowViewError{InvalidSourceBindingError{std::string(logical_name), source_id, slot, std::move(message)}});
  };
  if (!view.registry || source_id.value >= view.registry->sources.size())
    return error("invalid source id: " + source_id_text(source_id));
  auto found = view.cursors.find(source_id);
  if (found == view.cursors.end() || !found->second) return error("source cursor is not available");
  if (found->second.get() != view.registry->sources[source_id.value].cursor.get())
    return error("source cursor owner does not match the execution registry");
  auto cell = read_cursor_cell(*found->second, view.current_row, slot);
  if (!cell.ok()) return error(std::move(cell).error());
  ColumnValueRef ref{};
  if (auto* scalar = std::get_if<CellValue>(&cell.value())) {
    ref.kind = ColumnValueRef::Kind::SourceScalar;
    ref.borrowed_scalar = scalar->borrowed;
    ref.scalar_value = std::move(scalar->value);
  } else {
    ref.kind = ColumnValueRef::Kind::SourceCell;
    ref.cell = std::move(std::get<SourceCell>(cell.value()));
  }
  return ref;
}

Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                         std::string_view name) {
  TV_ASSIGN_OR_RETURN(std::string key, normalize_logical_name_checked(name));
  if (auto automatic = view.automatic_values.find(key); automatic != view.automatic_values.end()) {
    ColumnValueRef ref{};
    ref.kind = ColumnValueRef::Kind::Automatic;
    ref.stored = &automatic->second;
    return std::optional<ColumnValueRef>(std::move(ref));
  }
  auto bound = view.name_index.find(key);
  if (bound == view.name_index.end()) return std::optional<ColumnValueRef>();
  const ColumnBinding& binding = view.bindings[bound->second];
  if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
    auto value = view.owned_values.find(owned->binding_name);
    if (value == view.owned_values.end()) value = view.owned_values.find(key);
    if (value == view.owned_values.end())
      return make_error(RowViewError{OwnedValueMissingError{binding.logical_name, owned->binding_name}});
    ColumnValueRef ref{};
    ref.kind = ColumnValueRef::Kind::Owned;
    ref.stored = &value->second;
    return std::optional<ColumnValueRef>(std::move(ref));
  }
  if (auto written = view.owned_values.find(key); written != view.owned_values.end()) {
    ColumnValueRef ref{};
    ref.kind = ColumnValueRef::Kind::Owned;
    ref.stored = &written->second;
    return std::optional<ColumnValueRef>(std::move(ref));
  }
  const auto& source = std::get<SourceBinding>(binding.kind);
  TV_ASSIGN_OR_RETURN(ColumnValueRef ref, read_source_binding(view, binding.logical_name, source.source_id, source.slot));
  return std::optional<ColumnValueRef>(std::move(ref));
}

Result<std::optional<LogicalValue>> resolve_runtime_value(ExecutionState& state, std::string_view name) {
  if (!state.row_view) return fail("logical row view is required for runtime value resolution");
  auto ref = lookup_logical_value(*state.row_view, name);
  if (!ref.ok()) return fail(display_row_view_error(ref.error()));
  if (!ref->has_value()) return std::optional<LogicalValue>();
  const ColumnValueRef& found = **ref;
  switch (found.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      return std::optional<LogicalValue>(LogicalValue{found.source_scalar()});
    case ColumnValueRef::Kind::SourceCell:
      return std::optional<LogicalValue>(LogicalValue{*found.cell});
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      break;
  }
  return std::optional<LogicalValue>(*found.stored);
}

Result<RuntimeValue> expect_scalar_value(const LogicalValue& value) {
  if (const auto* cell = std::get_if<SourceCell>(&value.value)) return fail(nested_cell_error(*cell, "scalar conversion"));
  return std::get<RuntimeValue>(value.value);
}

Result<const RuntimeValue*> expect_scalar_cell(const ColumnValueRef& ref) {
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      return &ref.source_scalar();
    case ColumnValueRef::Kind::SourceCell:
      return fail(nested_cell_error(*ref.cell, "scalar conversion"));
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      break;
  }
  if (const auto* cell = std::get_if<SourceCell>(&ref.stored->value))
    return fail(nested_cell_error(*cell, "scalar conversion"));
  return &std::get<RuntimeValue>(ref.stored->value);
}

}  // namespace tarnvel
