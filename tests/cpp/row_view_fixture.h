// A row view for evaluator tests, made of owned and automatic values.
//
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
