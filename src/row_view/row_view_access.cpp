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

// Builds the InvalidAlias error that every empty-name check returns. The alias is whatever text
// the caller passes: the name as given, or (in the writes below) the already normalised key.
RowViewError empty_alias(std::string_view alias) {
  return RowViewError{InvalidAliasError{std::string(alias), "logical name must not be empty"}};
}

// A value that already holds a RuntimeValue has only its inner variant switched to NullValue, in
// place. Any other value, such as a SourceCell, is replaced by a default-constructed RuntimeValue.
void set_null(LogicalValue& value) {
  if (auto* scalar = std::get_if<RuntimeValue>(&value.value)) {
    scalar->v.emplace<NullValue>();
  } else {
    value.value.emplace<RuntimeValue>();
  }
}

// Fills `ref` with the cell of a Source binding in `row`.
Result<void, RowViewError> read_source_into(const LogicalRowView& view, std::string_view logical_name,
                                            SourceId source_id, uint64_t slot, uint64_t row, ColumnValueRef& ref) {
  // Every failure here becomes InvalidSourceBinding, carrying the logical name, source id and
  // slot, so the message shows which binding failed.
  auto error = [&](std::string message) {
    return make_error(
        RowViewError{InvalidSourceBindingError{std::string(logical_name), source_id, slot, std::move(message)}});
  };
  // Both checks run before `sources` is indexed by the id.
  if (!view.registry || source_id.value >= view.registry->sources.size())
    return error("invalid source id: " + source_id_text(source_id));
  const SourceCursor* cursor = view_cursor(view, source_id);
  if (cursor == nullptr) return error("source cursor is not available");
  // The cursor the view holds must be the very object the registry holds for this id. A different
  // object is reported, not read.
  if (cursor != view.registry->sources[source_id.value].cursor.get())
    return error("source cursor owner does not match the execution registry");
  // The read fills either `scalar`/`scalar_value` or `cell`, and `kind` is chosen from which of
  // them came back set.
  Status read = read_cursor_cell_into(*cursor, row, slot, ref.scalar, ref.scalar_value, ref.cell);
  if (!read.ok()) return error(std::move(read).error());
  // A cell takes precedence: `scalar` is cleared, so nothing can follow a scalar pointer left over
  // from an earlier read into this ref.
  if (ref.cell) {
    ref.kind = ColumnValueRef::Kind::SourceCell;
    ref.scalar = nullptr;
  } else {
    ref.kind = ColumnValueRef::Kind::SourceScalar;
    // When the read left no pointer, the ref points at its own `scalar_value`, so a SourceScalar
    // ref always has a scalar to give.
    if (ref.scalar == nullptr) ref.scalar = &ref.scalar_value;
  }
  return {};
}

// The remembered resolution of `name`: the common case inline, everything
// else (a new name, a changed view, a view that remembers nothing) through
// resolve_remembered_name.
const NameResolution* remembered(const LogicalRowView& view, std::string_view name) {
  // With remembering off, callers go down the general by-key path.
  if (!view.resolutions.enabled()) return nullptr;
  const NameResolution* known = view.resolutions.find(name);
  // A remembered resolution is reused only while the name index, both value maps and the binding
  // count are as they were when it was made. For example, an Owned column declared mid-row raises
  // the binding count, and the name is then resolved again.
  if (known != nullptr && known->current(view.name_index.layout(), view.owned_values.layout(),
                                         view.automatic_values.layout(), view.bindings.size()))
    return known;
  return resolve_remembered_name(view, name);
}

// A Source binding's cell at `row` for a view that remembers names: through
// the binding's reader when it applies, else by the general read, after
// which the reader is made for the row's batch.
Result<void, RowViewError> read_source_remembered(const LogicalRowView& view, size_t position,
                                                  const ColumnBinding& binding, const SourceBinding& source,
                                                  uint64_t row, ColumnValueRef& ref) {
  // Readers are kept per binding position, and the slot for a position is grown on demand.
  std::vector<SourceColumnReader>& readers = view.resolutions.readers;
  // When the binding's reader serves this row, the general read and its checks are skipped.
  if (position < readers.size() && read_with_reader(view, readers[position], source.source_id, source.slot, row, ref))
    return {};
  // The ref may hold a stored pointer from an earlier lookup; it is cleared so the ref can only be
  // read as a source value.
  ref.stored = nullptr;
  TV_TRY_STATUS(read_source_into(view, binding.logical_name, source.source_id, source.slot, row, ref));
  // Only scalar reads get a reader. Cell reads always take the general path.
  if (ref.kind == ColumnValueRef::Kind::SourceScalar) {
    if (position >= readers.size()) readers.resize(position + 1);
    readers[position] = make_reader(view, source.source_id, source.slot, row);
  }
  return {};
}

// The ref borrows the value in the view's map, so it stays valid only while that map slot does.
// The cell is reset so that no cell from an earlier read survives.
void refer_to_stored(ColumnValueRef& ref, ColumnValueRef::Kind kind, const LogicalValue& value) {
  ref.kind = kind;
  ref.stored = &value;
  ref.scalar = nullptr;
  ref.cell.reset();
}

// The lookup through a remembered name: the same precedence as the general
// path, with the slots found before.
Result<bool, RowViewError> lookup_remembered(const LogicalRowView& view, const NameResolution& known,
                                             ColumnValueRef& ref) {
  // The precedence is: automatic value, then owned or written value, then source.
  if (known.automatic != nullptr && known.automatic->present) {
    refer_to_stored(ref, ColumnValueRef::Kind::Automatic, known.automatic->value());
    return true;
  }
  // A name with no present binding slot, such as one dropped by reset_view_for_row, is unknown.
  if (known.bound == nullptr || !known.bound->present) return false;
  const ColumnBinding& binding = view.bindings[known.binding];
  const bool written = known.written != nullptr && known.written->present;
  // For an Owned binding, its own slot (the placeholder or an assigned value) is tried first, then
  // a value written under the name. If neither exists, the result is OwnedValueMissing.
  if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
    if (known.owned != nullptr && known.owned->present) {
      refer_to_stored(ref, ColumnValueRef::Kind::Owned, known.owned->value());
    } else if (written) {
      refer_to_stored(ref, ColumnValueRef::Kind::Owned, known.written->value());
    } else {
      return make_error(RowViewError{OwnedValueMissingError{binding.logical_name, owned->binding_name}});
    }
    return true;
  }
  // For a Source binding, a value written this row shadows the source.
  if (written) {
    refer_to_stored(ref, ColumnValueRef::Kind::Owned, known.written->value());
    return true;
  }
  const auto& source = std::get<SourceBinding>(binding.kind);
  TV_TRY_STATUS(read_source_remembered(view, known.binding, binding, source, view.current_row, ref));
  return true;
}

// Stores the Null placeholder of every Owned binding, the slots found once
// for as long as the bindings and the maps keep their layout.
void store_owned_placeholders(LogicalRowView& view) {
  // With remembering off, each Owned binding's slot is found by name on every row.
  if (!view.resolutions.enabled()) {
    for (const ColumnBinding& binding : view.bindings) {
      if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind))
        set_null(view.owned_values[owned->binding_name]);
    }
    return;
  }
  NameResolutions::Placeholders& known = view.resolutions.placeholders;
  // The slot list is rebuilt whenever the index or owned-map layout changes, or the bindings
  // vector moves or resizes. For example, a push_back that reallocates `bindings` changes
  // `data()`.
  if (known.index_layout != view.name_index.layout() || known.owned_layout != view.owned_values.layout() ||
      known.bindings_data != view.bindings.data() || known.bindings_size != view.bindings.size()) {
    known.slots.clear();
    for (const ColumnBinding& binding : view.bindings) {
      if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind))
        known.slots.push_back(&view.owned_values.slot_for(owned->binding_name));
    }
    known.index_layout = view.name_index.layout();
    known.owned_layout = view.owned_values.layout();
    known.bindings_data = view.bindings.data();
    known.bindings_size = view.bindings.size();
  }
  // After clear(), each slot must be marked present again, or lookups would treat the placeholder
  // as absent.
  for (const NameSlot<LogicalValue>* slot : known.slots) {
    NameSlot<LogicalValue>& placeholder = view.owned_values.slot_at(*slot);
    set_null(placeholder.value());
    view.owned_values.set_present(placeholder);
  }
}

}  // namespace

// Names are normalised before anything else. A name already in the index is accepted as-is,
// whatever its binding kind. A projected view refuses new names. The binding keeps the trimmed
// spelling as its logical name, the normalised key serves as binding name and index key, and
// `fields` gains an empty entry so that it stays parallel to `bindings`.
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

// Bindings added past `base_count` during the row are removed. For example, with base_count 3 and
// 5 bindings, positions 3 and 4 go. An index entry is erased only if it still points at the
// removed position. `fields` is truncated in step with `bindings`.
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

namespace {

// set_automatic_value of a Number, written in place once the name's slot is
// known (the row counter and _ERROR_ of every row).
Status set_automatic_number(ExecutionState& state, std::string_view name, double number) {
  // The fast path applies only when the name already has an automatic slot. Otherwise the general
  // setter creates the slot.
  if (state.row_view) {
    const NameResolution* known = remembered(*state.row_view, name);
    if (known != nullptr && known->automatic != nullptr) {
      NameMap<LogicalValue>& values = state.row_view->automatic_values;
      NameSlot<LogicalValue>& slot = values.slot_at(*known->automatic);
      // A held RuntimeValue is overwritten in place. Any other content is replaced whole.
      if (auto* scalar = std::get_if<RuntimeValue>(&slot.value().value)) {
        scalar->v.emplace<double>(number);
      } else {
        slot.value().value.emplace<RuntimeValue>(RuntimeValue::number(number));
      }
      // The slot must be marked present again, since begin_row_iteration's clear() left it absent.
      values.set_present(slot);
      return ok_status();
    }
  }
  return set_automatic_value(state, name, LogicalValue{RuntimeValue::number(number)});
}

}  // namespace

Status begin_row_iteration(ExecutionState& state, int64_t counter) {
  // `row_assigned` tracks the names written during a single row, so it starts each row empty.
  state.row_assigned.clear();
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    // Clearing keeps every key's slot, so the entries that every row sets
    // again are reused in place and a row allocates nothing here.
    view.automatic_values.clear();
    // Owned values are cleared and then their placeholders restored, so an Owned binding not yet
    // written this row looks up as its placeholder rather than as missing.
    view.owned_values.clear();
    store_owned_placeholders(view);
  }
  // Runs after the clears, so each row starts with `_N_` set to the counter and `_ERROR_` set to
  // 0.
  TV_TRY_STATUS(set_automatic_number(state, "_N_", static_cast<double>(counter)));
  TV_TRY_STATUS(set_automatic_number(state, "_ERROR_", 0.0));
  return ok_status();
}

Status set_automatic_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  // With no row view, the write is dropped and reported as success.
  if (!state.row_view) return ok_status();
  NameMap<LogicalValue>& values = state.row_view->automatic_values;
  if (const NameResolution* known = remembered(*state.row_view, name)) {
    // Uses the remembered automatic slot when there is one, else the slot for the resolution's
    // key.
    NameSlot<LogicalValue>& slot =
        known->automatic != nullptr ? values.slot_at(*known->automatic) : values.slot_for(known->key);
    values.fill(slot, std::move(value));
    return ok_status();
  }
  // The key is the trimmed, upper-cased name, normalised once more (which
  // changes nothing but the error's alias: the upper-cased form).
  const NameKey key(name);
  if (key.empty()) return fail(display_row_view_error(empty_alias(key.view())));
  values.assign(key.view(), std::move(value));
  return ok_status();
}

Status assign_logical_value(ExecutionState& state, std::string_view name, LogicalValue value) {
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    const NameResolution* known = remembered(view, name);
    // The fast path needs the name to have a present binding. Unknown names take the general path,
    // which may add a binding.
    if (known != nullptr && known->bound != nullptr && known->bound->present) {
      // A bound name: the write goes under its key, whatever the binding.
      NameSlot<LogicalValue>& slot = known->written != nullptr ? view.owned_values.slot_at(*known->written)
                                                                : view.owned_values.slot_for(known->key);
      view.owned_values.fill(slot, std::move(value));
      // `row_assigned` records only the key, with an empty LogicalValue, marking the name as
      // written this row.
      state.row_assigned.assign(slot.key(), LogicalValue{});
      return ok_status();
    }
  }
  const NameKey key(name);
  if (state.row_view) {
    LogicalRowView& view = *state.row_view;
    if (key.empty()) return fail(display_row_view_error(empty_alias(key.view())));
    // A known name is written under its key. On a projected view an unknown name fails with
    // NotVisible. Otherwise a new Owned binding is added whose logical and binding names are both
    // the normalised key, unlike declare_owned_column, which keeps the trimmed spelling.
    if (view.name_index.contains(key.view())) {
      view.owned_values.assign(key.view(), std::move(value));
    } else if (view.projected) {
      return fail(display_row_view_error(RowViewError{NotVisibleError{key.str()}}));
    } else {
      view.bindings.push_back(ColumnBinding{key.str(), OwnedBinding{key.str()}});
      view.fields.emplace_back();
      view.name_index.emplace(key.view(), view.bindings.size() - 1);
      view.owned_values.assign(key.view(), std::move(value));
    }
  }
  // Reached with or without a row view, so the written name is recorded either way.
  state.row_assigned.assign(key.view(), LogicalValue{});
  return ok_status();
}

Result<ColumnValueRef, RowViewError> read_source_binding(const LogicalRowView& view, std::string_view logical_name,
                                                         SourceId source_id, uint64_t slot) {
  ColumnValueRef ref{};
  // Reads on the view's current row into a fresh ref.
  TV_TRY_STATUS(read_source_into(view, logical_name, source_id, slot, view.current_row, ref));
  return ref;
}

Result<bool, RowViewError> lookup_logical_value_into(const LogicalRowView& view, std::string_view name,
                                                     ColumnValueRef& ref) {
  // A remembered resolution answers with the same precedence as the general path below.
  if (const NameResolution* known = remembered(view, name)) return lookup_remembered(view, *known, ref);
  const NameKey key(name);
  if (key.empty()) return make_error(empty_alias(name));
  // Automatic values shadow every binding of the same name.
  if (auto automatic = view.automatic_values.find(key.view()); automatic != view.automatic_values.end()) {
    refer_to_stored(ref, ColumnValueRef::Kind::Automatic, automatic->second);
    return true;
  }
  auto bound = view.name_index.find(key.view());
  if (bound == view.name_index.end()) return false;
  const ColumnBinding& binding = view.bindings[bound->second];
  if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
    // The binding's own name is tried first, then the logical key under which assign_logical_value
    // writes.
    auto value = view.owned_values.find(owned->binding_name);
    if (value == view.owned_values.end()) value = view.owned_values.find(key.view());
    if (value == view.owned_values.end())
      return make_error(RowViewError{OwnedValueMissingError{binding.logical_name, owned->binding_name}});
    refer_to_stored(ref, ColumnValueRef::Kind::Owned, value->second);
    return true;
  }
  // For a Source binding, a value written this row shadows the source.
  if (auto written = view.owned_values.find(key.view()); written != view.owned_values.end()) {
    refer_to_stored(ref, ColumnValueRef::Kind::Owned, written->second);
    return true;
  }
  const auto& source = std::get<SourceBinding>(binding.kind);
  ref.stored = nullptr;
  TV_TRY_STATUS(read_source_into(view, binding.logical_name, source.source_id, source.slot, view.current_row, ref));
  return true;
}

Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                         std::string_view name) {
  // The optional starts engaged, so the lookup fills it in place. It is reset when the name is
  // unknown.
  Result<std::optional<ColumnValueRef>, RowViewError> result{std::optional<ColumnValueRef>(std::in_place)};
  Result<bool, RowViewError> found = lookup_logical_value_into(view, name, **result);
  if (!found.ok()) return make_error(std::move(found).error());
  if (!found.value()) result->reset();
  return result;
}

Result<bool, RowViewError> lookup_logical_value_at_row(const LogicalRowView& view, std::string_view name,
                                                       uint64_t row, ColumnValueRef& ref) {
  const NameResolution* known = remembered(view, name);
  const size_t* position = nullptr;
  if (known != nullptr) {
    // A remembered name counts only when its binding slot is present. Otherwise the name index
    // gives the position.
    if (known->bound != nullptr && known->bound->present) position = &known->binding;
  } else {
    const NameKey key(name);
    if (key.empty()) return make_error(empty_alias(name));
    auto bound = view.name_index.find(key.view());
    if (bound != view.name_index.end()) position = &bound->second;
  }
  if (position == nullptr) return false;
  // A snapshot holds no written values: an Owned column has none to give.
  const ColumnBinding& binding = view.bindings[*position];
  if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind))
    return make_error(RowViewError{OwnedValueMissingError{binding.logical_name, owned->binding_name}});
  const auto& source = std::get<SourceBinding>(binding.kind);
  // A remembered view may serve the row through the binding's reader, or make one. Otherwise the
  // general read on `row` is used.
  if (known != nullptr) {
    TV_TRY_STATUS(read_source_remembered(view, *position, binding, source, row, ref));
  } else {
    ref.stored = nullptr;
    TV_TRY_STATUS(read_source_into(view, binding.logical_name, source.source_id, source.slot, row, ref));
  }
  return true;
}

Result<std::optional<LogicalValue>> resolve_runtime_value(ExecutionState& state, std::string_view name) {
  // Resolution needs a view. Unlike the setters, this call fails without one.
  if (!state.row_view) return fail("logical row view is required for runtime value resolution");
  auto ref = lookup_logical_value(*state.row_view, name);
  if (!ref.ok()) return fail(display_row_view_error(ref.error()));
  if (!ref->has_value()) return std::optional<LogicalValue>();
  const ColumnValueRef& found = **ref;
  // Source values are copied out of the ref. Owned and automatic values are copied from the map
  // entry the ref points at.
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
  // Only a RuntimeValue converts. A cell yields the "scalar conversion" nested-cell error.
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
  // An Owned or Automatic ref reads through `stored`, which refer_to_stored set. The returned
  // pointer lives as long as that map entry.
  if (const auto* cell = std::get_if<SourceCell>(&ref.stored->value))
    return fail(nested_cell_error(*cell, "scalar conversion"));
  return &std::get<RuntimeValue>(ref.stored->value);
}

}  // namespace tarnvel
