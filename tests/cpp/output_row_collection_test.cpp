// Collecting rows from row views into output collectors: the columns each
// target registers, the back-fill of late columns, excluded names, fixed
// column lists, source fields, and the failures of each step.
#include "output/row_collection.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "output_test_sources.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

// Builds one "OUT" collector that shares the sources' registry. A non-empty `projected` list fixes
// the columns in advance: each name gets an empty cell vector and a place in column_order, and
// columns_fixed is set. For example, {"S", "nope"} gives column_order S, nope with columns fixed.
// An empty list leaves the columns open, so declaring and appending register them.
OutputCollectors collectors_for(const std::shared_ptr<ExecutionRegistry>& registry,
                                  std::vector<std::string> projected = {}) {
  OutputCollectors collectors;
  OutputCollector collector;
  collector.registry = registry;
  for (const std::string& name : projected) {
    collector.column_order.push_back(name);
    // operator[] default-inserts an empty vector, so the column exists with no cells before the
    // first row is appended.
    collector.column_cells[name];
  }
  collector.columns_fixed = !projected.empty();
  collectors.emplace("OUT", std::move(collector));
  return collectors;
}

// Cells as short texts for comparisons: "null", "7", "'a'", "cell(r)".
std::vector<std::string> cells_of(const OutputCollector& collector, const std::string& name) {
  std::vector<std::string> out;
  for (const OutputCell& cell : collector.column_cells.at(name)) {
    if (const SourceCell* source = std::get_if<SourceCell>(&cell.value)) {
      out.push_back("cell(" + std::to_string(source->row) + ")");
      continue;
    }
    const RuntimeValue& value = std::get<RuntimeValue>(cell.value);
    switch (value.kind()) {
      case ValueKind::Null: out.push_back("null"); break;
      case ValueKind::Integer: out.push_back(std::to_string(value.as_integer())); break;
      case ValueKind::Text: out.push_back("'" + value.as_text() + "'"); break;
      default: out.push_back("?");
    }
  }
  return out;
}

// One option set: KEEP, DROP, RENAME.
struct Options {
  std::vector<std::string> keep;
  std::vector<std::string> drop;
  RenameMap rename;
};
// These empty defaults let a caller pass only the stages or exclusions it uses.
const Options kNone{};
const std::unordered_set<std::string> kNoExclusions{};

// Flattens the two stages into declare_target_columns' parameter list, with the step's
// keep/drop/rename first and the target's own after them.
Status declare(OutputCollectors& collectors, const std::string& target, const LogicalRowView& view,
               const Options& step = kNone, const Options& own = kNone,
               const std::unordered_set<std::string>& excluded = kNoExclusions) {
  return declare_target_columns(collectors, target, view, step.keep, step.drop, step.rename, own.keep, own.drop,
                                own.rename, excluded);
}

// Passes the same flattening to append_output_row, so a row is projected exactly as its columns
// were declared.
Status append(OutputCollectors& collectors, const std::string& target, const ExecutionState& state,
              const Options& step = kNone, const Options& own = kNone,
              const std::unordered_set<std::string>& excluded = kNoExclusions) {
  return append_output_row(collectors, target, state, step.keep, step.drop, step.rename, own.keep, own.drop,
                           own.rename, excluded);
}

// Positions the state's view on each row in turn and appends it.
Status append_rows(OutputCollectors& collectors, ExecutionState& state, uint64_t rows, const Options& step = kNone,
                   const Options& own = kNone, const std::unordered_set<std::string>& excluded = kNoExclusions) {
  // base is the binding count before the first row. Each reset keeps only the bindings that
  // existed then; the late-column test relies on this to make a binding disappear from the view.
  const size_t base = state.row_view->bindings.size();
  for (uint64_t row = 0; row < rows; ++row) {
    reset_view_for_row(*state.row_view, row, base);
    // The first failing append ends the loop and returns its status. Rows appended before it stay
    // collected.
    TV_TRY_STATUS(append(collectors, "OUT", state, step, own, excluded));
  }
  return ok_status();
}

// The second source's "X" matches the first source's "x" regardless of case, so the union has
// three columns and keeps the first spelling. Declaring registers columns and source fields but no
// rows. The third row comes from source 1, which has no a_only, so that cell is null.
TEST(OutputRowCollection, TwoSourcesAreUnionedBeforeTheRowsAndBackFilled) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1, 2}), "x"), named(strings({"a", "b"}), "a_only")});
  sources.add({named(bools({true}), "b_only"), named(fixed<int64_t>("l", {3}), "X")});
  OutputCollectors collectors = collectors_for(sources.registry);
  for (size_t s = 0; s < 2; ++s) {
    ASSERT_TRUE(declare(collectors, "OUT", sources.view(s)).ok());
  }
  OutputCollector& out = collectors.at("OUT");
  // b_only comes last because it is first seen in the second source.
  EXPECT_EQ(out.column_order, (std::vector<std::string>{"x", "a_only", "b_only"}));
  EXPECT_EQ(out.row_count, 0u);
  ASSERT_EQ(out.source_fields.size(), 3u);

  ExecutionState state;
  state.row_view = sources.view(0);
  // Each call starts again at row 0 of the view it is given: two rows from source 0, then one row
  // from source 1, three in all.
  ASSERT_TRUE(append_rows(collectors, state, 2).ok());
  state.row_view = sources.view(1);
  ASSERT_TRUE(append_rows(collectors, state, 1).ok());
  EXPECT_EQ(out.row_count, 3u);
  EXPECT_EQ(cells_of(out, "x"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(cells_of(out, "a_only"), (std::vector<std::string>{"'a'", "'b'", "null"}));
}

// A column that first shows up after rows were collected is appended to column_order, and every
// earlier row gets a null cell for it.
TEST(OutputRowCollection, ALateColumnIsBackFilled) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1, 2, 3}), "x")});
  OutputCollectors collectors = collectors_for(sources.registry);
  ExecutionState state;
  state.row_view = sources.view(0);
  LogicalRowView& view = *state.row_view;
  ASSERT_TRUE(append_rows(collectors, state, 2).ok());
  // A binding that appears during the loop (a written, undeclared name).
  ASSERT_TRUE(declare_owned_column(view, "i").ok());
  // The value is stored under "I" although the column was declared as "i". The collected 9 shows
  // that the two spellings meet.
  view.owned_values["I"] = LogicalValue{RuntimeValue::integer(9)};
  ASSERT_TRUE(append(collectors, "OUT", state).ok());
  const OutputCollector& out = collectors.at("OUT");
  EXPECT_EQ(out.column_order, (std::vector<std::string>{"x", "i"}));
  // The two rows collected before the binding existed are back-filled with null.
  EXPECT_EQ(cells_of(out, "i"), (std::vector<std::string>{"null", "null", "9"}));
  // A row whose view no longer shows the column still gets a cell.
  reset_view_for_row(view, 0, 1);
  ASSERT_TRUE(append(collectors, "OUT", state).ok());
  EXPECT_EQ(cells_of(out, "i"), (std::vector<std::string>{"null", "null", "9", "null"}));
}

// Exclusions match names in any ASCII case: "InA" removes "ina", and "first.x" or "FIRST.x"
// removes "First.X". Excluded names get neither a column nor a source field, so only x's source
// field is recorded.
TEST(OutputRowCollection, ExcludedNamesAreSkippedInAnyAsciiCase) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1}), "x"), named(fixed<int64_t>("l", {2}), "ina"),
               named(fixed<int64_t>("l", {3}), "First.X")});
  OutputCollectors collectors = collectors_for(sources.registry);
  const std::unordered_set<std::string> excluded{"InA", "first.x", "FIRST.x"};
  ExecutionState state;
  state.row_view = sources.view(0);
  ASSERT_TRUE(append_rows(collectors, state, 1, kNone, kNone, excluded).ok());
  const OutputCollector& out = collectors.at("OUT");
  EXPECT_EQ(out.column_order, (std::vector<std::string>{"x"}));
  EXPECT_EQ(out.source_fields.size(), 1u);
}

// With a fixed list, only the listed names are collected, in the listed spelling. "S" picks up the
// view's "s" regardless of case, "nope" matches nothing and gets a null per row, and x gets no
// cell vector at all.
TEST(OutputRowCollection, AFixedColumnListCollectsNullsForUnknownNames) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1, 2}), "x"), named(strings({"a", "b"}), "s")});
  OutputCollectors collectors = collectors_for(sources.registry, {"S", "nope"});
  ExecutionState state;
  state.row_view = sources.view(0);
  ASSERT_TRUE(append_rows(collectors, state, 2).ok());
  const OutputCollector& out = collectors.at("OUT");
  EXPECT_EQ(out.column_order, (std::vector<std::string>{"S", "nope"}));
  EXPECT_EQ(cells_of(out, "S"), (std::vector<std::string>{"'a'", "'b'"}));
  EXPECT_EQ(cells_of(out, "nope"), (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(out.column_cells.count("x"), 0u);
  // Source fields are still recorded for the view's columns.
  EXPECT_EQ(out.source_fields.size(), 2u);
}

// The step runs first: it drops "Z" (matching z) and renames x to total. The target then keeps
// "TOTAL" and y, matched in any case, and renames y to why. The kept column takes the rename's
// spelling "total", not the keep list's "TOTAL".
TEST(OutputRowCollection, ProjectionsOfStepAndTargetApplyInOrder) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1}), "x"), named(fixed<int64_t>("l", {2}), "y"),
               named(fixed<int64_t>("l", {3}), "z")});
  OutputCollectors collectors = collectors_for(sources.registry);
  Options step;
  step.drop = {"Z"};
  step.rename = {{"x", "total"}};
  Options target;
  target.keep = {std::string("TOTAL"), std::string("y")};
  target.rename = {{"y", "why"}};
  ExecutionState state;
  state.row_view = sources.view(0);
  const LogicalRowView& view = *state.row_view;
  ASSERT_TRUE(append_rows(collectors, state, 1, step, target).ok());
  const OutputCollector& out = collectors.at("OUT");
  EXPECT_EQ(out.column_order, (std::vector<std::string>{"total", "why"}));
  EXPECT_EQ(cells_of(out, "why"), (std::vector<std::string>{"2"}));
  // The renamed columns keep their source fields under the new names.
  EXPECT_EQ(out.source_fields.count("total"), 1u);
  // Projection works on the collector's side, so all three bindings remain in the view.
  EXPECT_EQ(view.bindings.size(), 3u);  // the row view itself is untouched
}

// Offsets {0, 1, 3, 3} split the three integers into rows [1], [2, 3] and [], which is three rows.
// Nested rows are kept as references to their source row, not copied into values.
TEST(OutputRowCollection, NestedColumnsAreCollectedAsSourceCells) {
  Sources sources;
  sources.add({named(list_of(fixed<int64_t>("l", {1, 2, 3}), {0, 1, 3, 3}), "l")});
  OutputCollectors collectors = collectors_for(sources.registry);
  ExecutionState state;
  state.row_view = sources.view(0);
  ASSERT_TRUE(append_rows(collectors, state, 3).ok());
  EXPECT_EQ(cells_of(collectors.at("OUT"), "l"), (std::vector<std::string>{"cell(0)", "cell(1)", "cell(2)"}));
}

// Each inner vector is one source's columns, declared in order. `target` is passed as the target's
// own stage, and `error` must match exactly.
struct FailureCase {
  const char* label;
  std::vector<std::vector<ArrayLayout>> sources;
  Options target;
  std::string error;
};

class OutputRowCollectionFailures : public ::testing::TestWithParam<FailureCase> {};

// Declaring stops at the first source that fails, so `error` is the text of that first failure.
TEST_P(OutputRowCollectionFailures, DeclaringTheColumnsFails) {
  Sources sources;
  for (const auto& columns : GetParam().sources) sources.add(columns);
  OutputCollectors collectors = collectors_for(sources.registry);
  Status status;
  for (size_t s = 0; s < GetParam().sources.size() && status.ok(); ++s) {
    status = declare(collectors, "OUT", sources.view(s), kNone, GetParam().target);
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), GetParam().error);
}

// Copies the layout with only its nullability changed, so the second source differs from the first
// in that alone.
ArrayLayout not_nullable(ArrayLayout layout) {
  layout.nullable = false;
  return layout;
}

// Same, but only the field metadata differs.
ArrayLayout with_metadata(ArrayLayout layout) {
  layout.metadata = MetadataPairs{{"k", "v"}};
  return layout;
}

// A second source whose x differs in type, nullability or metadata is refused with the second
// spelling in the message. A rename of x to "Y" collides with the existing y regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRowCollectionFailures,
    ::testing::Values(
        FailureCase{"other_type",
                    {{named(fixed<int64_t>("l", {1}), "x")}, {named(strings({"a"}), "X")}},
                    {},
                    "output column 'X' has incompatible source field ownership"},
        FailureCase{"other_nullability",
                    {{named(fixed<int64_t>("l", {1}), "x")}, {not_nullable(named(fixed<int64_t>("l", {1}), "x"))}},
                    {},
                    "output column 'x' has incompatible source field ownership"},
        FailureCase{"other_metadata",
                    {{named(fixed<int64_t>("l", {1}), "x")}, {with_metadata(named(fixed<int64_t>("l", {1}), "x"))}},
                    {},
                    "output column 'x' has incompatible source field ownership"},
        FailureCase{"rename_collides",
                    {{named(fixed<int64_t>("l", {1}), "x"), named(fixed<int64_t>("l", {1}), "y")}},
                    {{}, {}, {{"x", "Y"}}},
                    "logical column name collision for 'Y': 'Y' and 'y'"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// Appending to an empty map is refused. The name lookup in append is exact, so "out" is refused
// although "OUT" exists. A state with no row view is refused before projection. Declaring into an
// undeclared target fails with the same text as appending to one.
TEST(OutputRowCollection, AppendRefusals) {
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {1}), "x")});
  ExecutionState state;
  state.row_view = sources.view(0);
  OutputCollectors none;
  auto status = append(none, "OUT", state);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "output target is not declared: OUT");
  OutputCollectors collectors = collectors_for(sources.registry);
  status = append(collectors, "out", state);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "output target is not declared: out");
  ExecutionState without_view;
  status = append(collectors, "OUT", without_view);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "logical row view is required for output projection");
  auto declared = declare(collectors, "other", *state.row_view);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), "output target is not declared: other");
}

struct TargetNameCase {
  std::string name;
  std::string expected;
};

class OutputTargetNames : public ::testing::TestWithParam<TargetNameCase> {};

// Matching ignores case and returns the declared spelling. A name that matches nothing comes back
// unchanged, including " out", so no trimming is done.
TEST_P(OutputTargetNames, ResolveToTheDeclaredSpelling) {
  const std::vector<std::string> declared{"OUT", "Second", "\xCE\xA3\xCE\xA3"};  // ΣΣ
  EXPECT_EQ(resolve_output_target_name(GetParam().name, declared), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputTargetNames,
                         ::testing::Values(TargetNameCase{"Out", "OUT"}, TargetNameCase{"OUT", "OUT"},
                                         TargetNameCase{"second", "Second"}, TargetNameCase{"other", "other"},
                                         TargetNameCase{" out", " out"},
                                         TargetNameCase{"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"}));  // σς

}  // namespace
}  // namespace tarnvel
