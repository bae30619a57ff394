// A row view for evaluator tests, made of owned and automatic values.
//
// The row view's operations live in the row_view folder. Until that folder
// provides them, this header supplies weak stand-ins for the few the
// evaluator calls; a real definition, once linked, takes precedence. The
// stand-ins follow the view's lookup rules (automatic values first, then the
// binding; an owned binding without a value is an error), and read a Source
// binding as a nested cell of its source, since tests have no Arrow data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expressions/value.h"
#include "row_view/logical_row_view.h"
#include "row_view/row_view_error.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

[[gnu::weak]] std::string display_row_view_error(const RowViewError& error) {
  if (const auto* alias = std::get_if<InvalidAliasError>(&error.error))
    return "invalid logical column alias '" + alias->alias + "': " + alias->message;
  if (const auto* missing = std::get_if<OwnedValueMissingError>(&error.error))
    return "owned value for logical column '" + missing->logical_name + "' is missing (binding=" +
           missing->binding_name + ")";
  if (const auto* hidden = std::get_if<NotVisibleError>(&error.error))
    return "logical column '" + hidden->name + "' is not visible and cannot be written";
  return "row view error";
}

[[gnu::weak]] std::string nested_cell_error(const SourceCell& cell, std::string_view context) {
  return "nested source cell access is unsupported for " + std::string(context) +
         " (source_id=" + source_id_text(cell.source_id) + ", row=" + std::to_string(cell.row) +
         ", slot=" + std::to_string(cell.slot) + ")";
}

[[gnu::weak]] Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                                      std::string_view name) {
  const std::string key(unicode::to_upper(unicode::trim_white_space(name)));
  if (key.empty()) return make_error(RowViewError{InvalidAliasError{std::string(name), "logical name must not be empty"}});
  if (auto it = view.automatic_values.find(key); it != view.automatic_values.end()) {
    return std::optional<ColumnValueRef>(ColumnValueRef{ColumnValueRef::Kind::Automatic, nullptr, std::nullopt, &it->second});
  }
  const auto index = view.name_index.find(key);
  if (index == view.name_index.end()) return std::optional<ColumnValueRef>();
  const ColumnBinding& binding = view.bindings[index->second];
  if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind)) {
    auto it = view.owned_values.find(owned->binding_name);
    if (it == view.owned_values.end()) it = view.owned_values.find(key);
    if (it == view.owned_values.end())
      return make_error(RowViewError{OwnedValueMissingError{binding.logical_name, owned->binding_name}});
    return std::optional<ColumnValueRef>(ColumnValueRef{ColumnValueRef::Kind::Owned, nullptr, std::nullopt, &it->second});
  }
  if (auto it = view.owned_values.find(key); it != view.owned_values.end()) {
    return std::optional<ColumnValueRef>(ColumnValueRef{ColumnValueRef::Kind::Owned, nullptr, std::nullopt, &it->second});
  }
  const auto& source = std::get<SourceBinding>(binding.kind);
  SourceCell cell{view.registry, source.source_id, view.current_row, source.slot};
  return std::optional<ColumnValueRef>(ColumnValueRef{ColumnValueRef::Kind::SourceCell, nullptr, cell, nullptr});
}

// Builds the current row of an ExecutionState column by column.
class RowFixture {
 public:
  RowFixture() { state.row_view.emplace(); }

  // An owned column holding `value` (Null included).
  RowFixture& set(const std::string& name, RuntimeValue value) { return store(name, LogicalValue{std::move(value)}); }
  // An owned column holding a nested source cell.
  RowFixture& set_cell(const std::string& name, uint64_t source, uint64_t row, uint64_t slot) {
    return store(name, LogicalValue{SourceCell{{}, SourceId{source}, row, slot}});
  }
  // An owned column declared but without a value.
  RowFixture& declare(const std::string& name) {
    bind(name, OwnedBinding{key_of(name)});
    return *this;
  }
  RowFixture& set_automatic(const std::string& name, RuntimeValue value) {
    view().automatic_values[key_of(name)] = LogicalValue{std::move(value)};
    return *this;
  }
  // A column of a nested source column. Only the stand-in lookup above reads
  // it (as a source cell); the real view needs registered Arrow sources.
  RowFixture& set_source_cell(const std::string& name, uint64_t source, uint64_t slot) {
    bind(name, SourceBinding{SourceId{source}, slot});
    return *this;
  }
  RowFixture& array(const std::string& name, std::vector<std::string> elements) {
    state.arrays[name] = std::move(elements);
    return *this;
  }

  LogicalRowView& view() { return *state.row_view; }

  ExecutionState state;

 private:
  static std::string key_of(const std::string& name) { return unicode::to_upper(unicode::trim_white_space(name)); }

  void bind(const std::string& name, std::variant<SourceBinding, OwnedBinding> kind) {
    const std::string key = key_of(name);
    if (view().name_index.count(key)) return;
    view().name_index[key] = view().bindings.size();
    view().bindings.push_back(ColumnBinding{name, std::move(kind)});
    view().fields.emplace_back();
  }

  RowFixture& store(const std::string& name, LogicalValue value) {
    bind(name, OwnedBinding{key_of(name)});
    view().owned_values[key_of(name)] = std::move(value);
    return *this;
  }
};

}  // namespace tarnvel
