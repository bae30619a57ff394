// Reads and writes on a logical row view: owned columns, the per-row reset,
// automatic values, writes by the step and lookups by logical name. These run
// for every row, so names are normalised in place (NameKey) and looked up in
// the view's maps without building strings.
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

RowViewError empty_alias(std::string_view alias) {
  return RowViewError{InvalidAliasError{std::string(alias), "logical name must not be empty"}};
}

// Stores `value` under `key`, reusing an existing entry.
void store(NameMap<LogicalValue>& map, std::string_view key, const LogicalValue& value) {
  if (auto it = map.find(key); it != map.end()) {
    it->second = value;
  } else {
    map.emplace(std::string(key), value);
  }
}

void set_null(LogicalValue& value) {
  if (auto* scalar = std::get_if<RuntimeValue>(&value.value)) {
    scalar->v.emplace<NullValue>();
  } else {
    value.value.emplace<RuntimeValue>();
  }
}

// Fills `ref` with the cell of a Source binding in the view's current row.
Result<void, RowViewError> read_source_into(const LogicalRowView& view, std::string_view logical_name,
                                            SourceId source_id, uint64_t slot, ColumnValueRef& ref) {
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
  Status read = read_cursor_cell_into(*found->second, view.current_row, slot, ref.scalar, ref.scalar_value, ref.cell);
  if (!read.ok()) return error(std::move(read).error());
  if (ref.cell) {
    ref.kind = ColumnValueRef::Kind::SourceCell;
    ref.scalar = nullptr;
  } else {
    ref.kind = ColumnValueRef::Kind::SourceScalar;
    if (ref.scalar == nullptr) ref.scalar = &ref.scalar_value;
  }
  return {};
}

}  // namespace

Result<void, RowViewError> declare_owned_column(LogicalRowView& view, std::string_view name) {
  const NameKey key(name);
  if (key.empty()) return make_error(empty_alias(name));
  if (view.name_index.contains(key.view())) return {};
  if (view.projected) return make_error(RowViewError{NotVisibleError{std::string(name)}});
  view.bindings.push_back(ColumnBinding{std::string(unicode::trim_white_space(name)), OwnedBinding{key.str()}});
  view.fields.emplace_back();
  view.name_index.emplace(key.str(), view.bindings.size() - 1);
  return {};
}

void reset_view_for_row(LogicalRowView& view, uint64_t row, size_t base_count) {
  if (base_count < view.bindings.size()) {
    for (size_t i = base_count; i < view.bindings.size(); ++i) {
      const NameKey key(view.bindings[i].logical_name);
      auto it = view.name_index.find(key.view());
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
    // The same as clearing both maps and storing a Null for every Owned
    // binding, but the entries that every row sets again are reused in
    // place, so that a row allocates nothing here.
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
        set_null(it->second);
        ++it;
      } else {
        it = view.owned_values.erase(it);
      }
    }
    for (const ColumnBinding& binding : view.bindings) {
      if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
        if (!view.owned_values.contains(owned->binding_name))
          view.owned_values.emplace(owned->binding_name, LogicalValue{RuntimeValue()});
      }
    }
  }
  TV_TRY_STATUS(set_automatic_value(state, "_N_", LogicalValue{RuntimeValue::number(static_cast<double>(counter))}));
  TV_TRY_STATUS(set_automatic_value(state, "_ERROR_", LogicalValue{RuntimeValue::number(0.0)}));
  return ok_status();
}

Status set_automatic_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  if (!state.row_view) return ok_status();
  // The key is the trimmed, upper-cased name, normalised once more (which
  // changes nothing but the error's alias: the upper-cased form).
  const NameKey key(name);
  if (key.empty()) return fail(display_row_view_error(empty_alias(key.view())));
  NameMap<LogicalValue>& values = state.row_view->automatic_values;
  if (auto it = values.find(key.view()); it != values.end()) {
    it->second = std::move(value);
  } else {
    values.emplace(key.str(), std::move(value));
  }
  return ok_status();
}

Status assign_logical_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  const NameKey key(name);
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    if (key.empty()) return fail(display_row_view_error(empty_alias(key.view())));
    if (view.name_index.contains(key.view())) {
      store(view.owned_values, key.view(), value);
    } else if (view.projected) {
      return fail(display_row_view_error(RowViewError{NotVisibleError{key.str()}}));
    } else {
      view.bindings.push_back(ColumnBinding{key.str(), OwnedBinding{key.str()}});
      view.fields.emplace_back();
      view.name_index.emplace(key.str(), view.bindings.size() - 1);
      store(view.owned_values, key.view(), value);
    }
  }
  state.row_assigned.insert_or_assign(key.str(), std::move(value));
  return ok_status();
}

Result<ColumnValueRef, RowViewError> read_source_binding(const LogicalRowView& view, std::string_view logical_name,
                                                         SourceId source_id, uint64_t slot) {
  ColumnValueRef ref{};
  TV_TRY_STATUS(read_source_into(view, logical_name, source_id, slot, ref));
  return ref;
}

Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                         std::string_view name) {
  const NameKey key(name);
  if (key.empty()) return make_error(empty_alias(name));
  const LogicalValue* stored = nullptr;
  ColumnValueRef::Kind kind = ColumnValueRef::Kind::Owned;
  const SourceBinding* source = nullptr;
  const ColumnBinding* binding = nullptr;
  if (auto automatic = view.automatic_values.find(key.view()); automatic != view.automatic_values.end()) {
    stored = &automatic->second;
    kind = ColumnValueRef::Kind::Automatic;
  } else {
    auto bound = view.name_index.find(key.view());
    if (bound == view.name_index.end()) return std::optional<ColumnValueRef>();
    binding = &view.bindings[bound->second];
    if (const auto* owned = std::get_if<OwnedBinding>(&binding->kind)) {
      auto value = view.owned_values.find(owned->binding_name);
      if (value == view.owned_values.end()) value = view.owned_values.find(key.view());
      if (value == view.owned_values.end())
        return make_error(RowViewError{OwnedValueMissingError{binding->logical_name, owned->binding_name}});
      stored = &value->second;
    } else if (auto written = view.owned_values.find(key.view()); written != view.owned_values.end()) {
      stored = &written->second;
    } else {
      source = &std::get<SourceBinding>(binding->kind);
    }
  }
  Result<std::optional<ColumnValueRef>, RowViewError> result{std::optional<ColumnValueRef>(std::in_place)};
  ColumnValueRef& ref = **result;
  if (source == nullptr) {
    ref.kind = kind;
    ref.stored = stored;
    return result;
  }
  TV_TRY_STATUS(read_source_into(view, binding->logical_name, source->source_id, source->slot, ref));
  return result;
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
  if (const auto* cell = std::get_if<SourceCell>(&value.value))
    return fail(nested_cell_error(*cell, "scalar conversion"));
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
