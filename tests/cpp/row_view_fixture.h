// A row view for evaluator tests, made of owned and automatic values and, where
// a test needs one, a column of a real registered source whose cells are
// nested (a list column), so that reads go through the row view's own lookup.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_builders.h"
#include "expressions/value.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/logical_row_view.h"
#include "row_view/row_view_error.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// Builds the current row of an ExecutionState column by column.
class RowFixture {
 public:
  // Rows of every source that source_column() registers.
  static constexpr int kSourceRows = 16;

  RowFixture() {
    state.registry = std::make_shared<ExecutionRegistry>();
    state.row_view.emplace();
    view().registry = state.registry;
  }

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
  // A column bound to slot `slot` of the registered source `source`, a list
  // column, so that every read of it in the view's current row yields a
  // nested source cell. Sources up to `source` are registered as needed,
  // each with kSourceRows rows and `slot` + 1 columns whose last is the list.
  // Kept out of line: inlined into a test's SetUp chain, it makes GCC 12 see
  // false maybe-uninitialized strings in the neighbouring value temporaries.
  [[gnu::noinline]] RowFixture& set_source_cell(const std::string& name, uint64_t source, uint64_t slot) {
    ExecutionRegistry& registry = *state.registry;
    while (registry.sources.size() <= source) register_list_source(slot);
    const std::shared_ptr<SourceCursor>& cursor = registry.sources[source].cursor;
    view().cursors[SourceId{source}] = cursor;
    bind(name, SourceBinding{SourceId{source}, slot});
    return *this;
  }
  RowFixture& array(const std::string& name, std::vector<std::string> elements) {
    state.arrays[name] = std::move(elements);
    return *this;
  }

  LogicalRowView& view() { return *state.row_view; }

  // Declared before the state: the sources' release callbacks report here
  // when the state lets them go.
  testing::ReleaseLog log;
  ExecutionState state;

 private:
  static std::string key_of(const std::string& name) { return unicode::to_upper(unicode::trim_white_space(name)); }

  void register_list_source(uint64_t slot) {
    using namespace testing;
    std::vector<ArrayLayout> columns;
    for (uint64_t i = 0; i < slot; ++i) {
      std::string column_name = "c";
      column_name += std::to_string(i);
      columns.push_back(named(fixed<int64_t>("l", std::vector<std::optional<int64_t>>(kSourceRows, 1)),
                              std::move(column_name)));
    }
    std::vector<int32_t> offsets;
    std::vector<std::optional<int64_t>> items;
    for (int row = 0; row <= kSourceRows; ++row) offsets.push_back(row);
    for (int row = 0; row < kSourceRows; ++row) items.push_back(row);
    columns.push_back(named(list_of(fixed<int64_t>("l", items), offsets), "nested"));
    PyRef capsule = stream_capsule(stream_of({batch(std::move(columns))}), log);
    auto opened = open_source_cursor(capsule.get());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto cursor = std::make_shared<SourceCursor>(std::move(opened).value());
    const SourceId id = register_source(*state.registry, cursor);
    ASSERT_TRUE(assign_cursor_source_id(*cursor, id).ok());
    ASSERT_TRUE(attach_registry_handle(*cursor, state.registry).ok());
  }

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
