// Registered input sources for the output tests: streams built with the
// Arrow test builders, imported, registered in one shared registry and
// attached to it, as execute_block prepares its sources.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "arrow_builders.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cell.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"

namespace tarnvel::testing {

struct Sources {
  ReleaseLog log;
  std::shared_ptr<ExecutionRegistry> registry = std::make_shared<ExecutionRegistry>();
  std::vector<std::shared_ptr<SourceCursor>> cursors;

  void add(std::vector<ArrayLayout> columns) { add_stream(stream_of({batch(std::move(columns))})); }

  void add_stream(StreamLayout layout) {
    PyRef capsule = stream_capsule(std::move(layout), log);
    auto opened = open_source_cursor(capsule.get());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto cursor = std::make_shared<SourceCursor>(std::move(opened).value());
    const SourceId id = register_source(*registry, cursor);
    ASSERT_TRUE(assign_cursor_source_id(*cursor, id).ok());
    ASSERT_TRUE(attach_registry_handle(*cursor, registry).ok());
    cursors.push_back(cursor);
  }

  LogicalRowView view(size_t source) {
    auto built = build_cursor_row_view(registry, cursors.at(source));
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }

  SourceCell cell(uint64_t source, uint64_t row, uint64_t slot) {
    auto made = create_source_cell(registry, SourceId{source}, row, slot);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? made.value() : SourceCell{};
  }
};

}  // namespace tarnvel::testing
