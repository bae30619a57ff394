/*
 * Tests the logical row view: how names become keys, how a view is built over a registered source
 * cursor, and how lookups choose among automatic, written and source values for the current row,
 * in copies, projections and snapshots. `Source` opens a one-batch stream as a cursor and
 * registers it, and `RowLoop` installs the resulting view in an execution state, declares owned
 * columns and records the binding count as `base_`. Each row then starts with `reset_view_for_row`
 * and `begin_row_iteration`, in that order. Most checks go through `seen`, which renders a lookup
 * as "kind value" text so an expectation fits on one line.
 */
#include <gtest/gtest.h>

#include "arrow_builders.h"
#include "arrow_c/data_type.h"
#include "expressions/evaluator.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

// Short constructors keep the tables and assertions compact; `L` wraps a runtime value as the
// logical value that writes and automatic values take.
RuntimeValue I(int64_t v) { return RuntimeValue::integer(v); }
RuntimeValue N(double v) { return RuntimeValue::number(v); }
RuntimeValue T(std::string v) { return RuntimeValue::text(std::move(v)); }
LogicalValue L(RuntimeValue v) { return LogicalValue{std::move(v)}; }

// A registered, attached source made of the given batch columns.
struct Source {
  // Handed to `stream_capsule` with the stream; as the first member it is destroyed after the
  // registry and the cursor.
  ReleaseLog log;
  // Shared because `view()` hands it to `build_cursor_row_view` while the cursor also keeps it
  // through `attach_registry_handle`.
  std::shared_ptr<ExecutionRegistry> registry = std::make_shared<ExecutionRegistry>();
  std::shared_ptr<SourceCursor> cursor;

  // With `registered` false the cursor gets no id and no registry handle, which
  // `build_cursor_row_view` refuses with "source cursor is not registered in an execution
  // registry".
  explicit Source(std::vector<ArrayLayout> columns, bool registered = true) {
    PyRef capsule = stream_capsule(stream_of({batch(std::move(columns))}), log);
    auto opened = open_source_cursor(capsule.get());
    EXPECT_TRUE(opened.ok()) << opened.error();
    cursor = std::make_shared<SourceCursor>(std::move(opened).value());
    if (!registered) return;
    // The registry hands out the id, the id is stored on the cursor and the cursor is given the
    // registry, so a view's checks find id and owner agreeing; a second view over the same cursor
    // then builds without repeating these steps.
    const SourceId id = register_source(*registry, cursor);
    EXPECT_TRUE(assign_cursor_source_id(*cursor, id).ok());
    EXPECT_TRUE(attach_registry_handle(*cursor, registry).ok());
  }

  // Builds a fresh view on each call; failures come back as plain text, which the construction
  // tests compare directly.
  Result<LogicalRowView> view() { return build_cursor_row_view(registry, cursor); }
};

// One Int64 column per name, each holding the single value 1, for tests where only the names
// matter.
std::vector<ArrayLayout> int_columns(const std::vector<std::string>& names) {
  std::vector<ArrayLayout> columns;
  for (const auto& name : names) columns.push_back(named(fixed<int64_t>("l", {1}), name));
  return columns;
}

// The value a lookup finds, as text for compact comparisons; "<absent>" or
// the error's display text otherwise.
std::string seen(const LogicalRowView& view, std::string_view name) {
  // Errors are prefixed "error: " and an empty optional means no column or value answers to the
  // name.
  auto ref = lookup_logical_value(view, name);
  if (!ref.ok()) return "error: " + display_row_view_error(ref.error());
  if (!ref->has_value()) return "<absent>";
  // Fails for nested source cells, whose text is then returned as the error.
  auto scalar = expect_scalar_cell(**ref);
  if (!scalar.ok()) return "error: " + scalar.error();
  const RuntimeValue& v = **scalar;
  // Any kind other than SourceScalar or Owned is shown as "automatic".
  const char* kind = (*ref)->kind == ColumnValueRef::Kind::SourceScalar ? "source "
                     : (*ref)->kind == ColumnValueRef::Kind::Owned      ? "owned "
                                                                        : "automatic ";
  switch (v.kind()) {
    case ValueKind::Integer: return kind + std::to_string(v.as_integer());
    // `std::to_string` prints six decimals, so the text is cut to four characters: 5.0 gives
    // "5.000000" and then "5.00", which is why counters read "automatic 5.00"; 123.0 would give
    // "123.".
    case ValueKind::Number: return kind + std::to_string(v.as_number()).substr(0, 4);
    case ValueKind::Text: return kind + ("'" + v.as_text() + "'");
    case ValueKind::Bool: return kind + std::string(v.as_bool() ? "true" : "false");
    case ValueKind::Null: return kind + std::string("null");
    default: return kind + std::string("?");
  }
}

// Lists each binding's `logical_name` in `collect_column_refs` order; declared columns keep the
// case they were given after trimming, so " Total " appears as "Total".
std::vector<std::string> names_of(const LogicalRowView& view) {
  std::vector<std::string> names;
  for (const ColumnRef& ref : collect_column_refs(view)) names.push_back(ref.binding->logical_name);
  return names;
}

struct NameCase {
  const char* label;
  std::string name;
  std::string expected;  // the key, or the error text
};

class Names : public ::testing::TestWithParam<NameCase> {};

// `normalize_logical_name` returns the key or an error; comparing either against `expected` lets
// one table hold both outcomes.
TEST_P(Names, AreTrimmedAndUpperCased) {
  auto key = normalize_logical_name(GetParam().name);
  EXPECT_EQ(key.ok() ? *key : key.error(), GetParam().expected);
}

// Trimming covers the non-ASCII spaces in the labelled cases, upper-casing can lengthen a name as
// the sharp_s case shows, inner spaces stay, and the blank error quotes the untrimmed input.
INSTANTIATE_TEST_SUITE_P(
    Cases, Names,
    ::testing::Values(NameCase{"ascii", " amount\t", "AMOUNT"},
                      NameCase{"no_break_space", "\xC2\xA0" "amount\xC2\xA0", "AMOUNT"},
                      NameCase{"ideographic_space", "\xE3\x80\x80x\xE3\x80\x80", "X"},
                      NameCase{"sharp_s", "stra\xC3\x9F" "e", "STRASSE"},
                      NameCase{"inner_space_kept", "a b", "A B"},
                      NameCase{"empty", "", "invalid logical column alias '': logical name must not be empty"},
                      NameCase{"blank", " \xE3\x80\x80 ",
                               "invalid logical column alias ' \xE3\x80\x80 ': logical name must not be empty"}),
    [](const auto& info) { return std::string(info.param.label); });

// One error of each variant with the text `display_row_view_error` gives it; the fields fill the
// quoted parts in order.
struct DisplayCase {
  RowViewError error;
  const char* text;
};

TEST(RowViewErrors, DisplayTexts) {
  const std::vector<DisplayCase> cases = {
      {{InvalidAliasError{"a", "m"}}, "invalid logical column alias 'a': m"},
      {{InvalidBindingNameError{"Logical", "binding", "m"}},
       "invalid binding name 'binding' for logical column 'Logical': m"},
      {{NameCollisionError{"X", "x", "X"}}, "logical column name collision for 'X': 'x' and 'X'"},
      {{InvalidSourceBindingError{"c", SourceId{2}, 7, "m"}},
       "invalid source binding for logical column 'c' (source_id=SourceId(2), slot=7): m"},
      {{NotVisibleError{"n"}}, "logical column 'n' is not visible and cannot be written"},
      {{OwnedValueMissingError{"Total", "TOTAL"}}, "owned value for logical column 'Total' is missing (binding=TOTAL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_row_view_error(c.error), c.text);
}

// `check_binding_name` accepts only text that is already a key: "Total" is refused although it
// would normalise to "TOTAL", and a blank name gets the empty-name error.
TEST(RowViewErrors, BindingNamesMustBeNormalised) {
  EXPECT_TRUE(check_binding_name("total", "TOTAL").ok());
  EXPECT_EQ(display_row_view_error(check_binding_name("total", "Total").error()),
            "invalid binding name 'Total' for logical column 'total': binding name must already be normalized");
  EXPECT_EQ(display_row_view_error(check_binding_name("total", " ").error()),
            "invalid binding name ' ' for logical column 'total': binding name must not be empty");
}

struct BuildCase {
  const char* label;
  std::vector<std::string> columns;
  std::string error;
};

class ViewConstruction : public ::testing::TestWithParam<BuildCase> {};

// Building a view normalises every source column name and refuses two that share a key; the error
// gives the key and both names as the source spells them.
TEST_P(ViewConstruction, RefusesCollidingAndBlankNames) {
  Source source(int_columns(GetParam().columns));
  auto view = source.view();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), GetParam().error);
}

// With three clashing names only the first two are reported, and a blank column name fails as an
// invalid alias rather than a collision.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewConstruction,
    ::testing::Values(
        BuildCase{"letter_case", {"amount", "AMOUNT"}, "logical column name collision for 'AMOUNT': 'amount' and 'AMOUNT'"},
        BuildCase{"blank_trimmed", {" x", "X"}, "logical column name collision for 'X': ' x' and 'X'"},
        BuildCase{"sharp_s", {"stra\xC3\x9F" "e", "STRASSE"},
                  "logical column name collision for 'STRASSE': 'stra\xC3\x9F" "e' and 'STRASSE'"},
        BuildCase{"first_two_named", {"a", "A", "a"}, "logical column name collision for 'A': 'a' and 'A'"},
        BuildCase{"blank_name", {"ok", "  "}, "invalid logical column alias '  ': logical name must not be empty"}),
    [](const auto& info) { return std::string(info.param.label); });

// Each source column becomes one source binding in source order under its own spelling, the view
// starts at row 0 unprojected, and "AMOUNT" still finds "amount" with row 0's value 10. A source
// with no columns builds a view with no bindings.
TEST(ViewConstruction, BuildsOneSourceBindingPerColumn) {
  Source source({named(fixed<int64_t>("l", {10, 20}), "amount"), named(strings({"a", "b"}), "name")});
  auto view = source.view();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(names_of(*view), (std::vector<std::string>{"amount", "name"}));
  EXPECT_EQ((*view->fields[1]).name, "name");
  EXPECT_EQ(view->current_row, 0u);
  EXPECT_FALSE(view->projected);
  EXPECT_EQ(seen(*view, "AMOUNT"), "source 10");
  auto second = source.view();
  EXPECT_TRUE(second.ok());  // the cursor's id and handle already agree

  Source unregistered(int_columns({"a"}), false);
  EXPECT_EQ(unregistered.view().error(), "source cursor is not registered in an execution registry");
  Source empty({});
  auto no_columns = empty.view();
  ASSERT_TRUE(no_columns.ok());
  EXPECT_TRUE(no_columns->bindings.empty());
}

// `new_logical_row_view` checks bindings in order and reports the first bad one: the registry
// holds one source, so SourceId(1) is unknown; once that binding is erased, slot 4 is refused
// because the source has a single field.
TEST(ViewConstruction, RefusesABindingBeyondTheRegistry) {
  Source source(int_columns({"a"}));
  std::vector<ColumnBinding> bindings{{"a", SourceBinding{SourceId{0}, 0}}, {"b", SourceBinding{SourceId{1}, 0}},
                                      {"c", SourceBinding{SourceId{0}, 4}}};
  auto view = new_logical_row_view(source.registry, bindings);
  EXPECT_EQ(display_row_view_error(view.error()),
            "invalid source binding for logical column 'b' (source_id=SourceId(1), slot=0): invalid source id: "
            "SourceId(1)");
  bindings.erase(bindings.begin() + 1);
  EXPECT_EQ(display_row_view_error(new_logical_row_view(source.registry, bindings).error()),
            "invalid source binding for logical column 'c' (source_id=SourceId(0), slot=4): source field is not "
            "available");
}

// A view over amount (Int64), name (Utf8) and xs (List<Int64>), three rows,
// installed in an execution state as the row loop does it.
class RowLoop : public ::testing::Test {
 protected:
  // The source is built in the constructor so `SetUp` can read from it; the third row's name is
  // missing, and xs is the one nested column.
  RowLoop()
      : source_({named(fixed<int64_t>("l", {10, 20, 30}), "amount"), named(strings({"a", "b", nullopt}), "name"),
                 named(list_of(fixed<int64_t>("l", {1, 2}), {0, 1, 1, 2}), "xs")}) {}

  // Declaring " Total " adds an owned binding named "Total", while declaring "AMOUNT" succeeds
  // without adding anything because a source column already has that key, so `base_` ends at four.
  void SetUp() override {
    auto view = source_.view();
    ASSERT_TRUE(view.ok()) << view.error();
    state_.row_view = std::move(view).value();
    ASSERT_TRUE(declare_owned_column(*state_.row_view, " Total ").ok());
    ASSERT_TRUE(declare_owned_column(*state_.row_view, "AMOUNT").ok());  // a source column already
    base_ = state_.row_view->bindings.size();
  }

  // The counter passed to `begin_row_iteration` is what `_N_` then reads, shown as a number
  // (counter 5 reads "automatic 5.00").
  void start_row(uint64_t row, int64_t counter) {
    reset_view_for_row(*state_.row_view, row, base_);
    ASSERT_TRUE(begin_row_iteration(state_, counter).ok());
  }

  LogicalRowView& view() { return *state_.row_view; }

  Source source_;
  ExecutionState state_;
  size_t base_ = 0;
};

// Until a row starts, the declared column has no owned value and reading it is an error; each
// started row resets it to null, so a write lasts until the next row.
TEST_F(RowLoop, DeclaredColumnsKeepTheirCaseAndStartNull) {
  EXPECT_EQ(names_of(view()), (std::vector<std::string>{"amount", "name", "xs", "Total"}));
  EXPECT_EQ(seen(view(), "total"), "error: owned value for logical column 'Total' is missing (binding=TOTAL)");
  start_row(0, 1);
  EXPECT_EQ(seen(view(), "TOTAL"), "owned null");
  ASSERT_TRUE(assign_logical_value(state_, "total", L(N(5))).ok());
  EXPECT_EQ(seen(view(), " Total"), "owned 5.00");
  start_row(1, 2);
  EXPECT_EQ(seen(view(), "total"), "owned null");
}

// An automatic value hides a write, which hides the source. Writing `_N_` succeeds yet `_N_` still
// reads the automatic counter; `row_assigned` holds the two written keys (AMOUNT and _N_) but not
// the automatic one, and all of it is gone on the next row.
TEST_F(RowLoop, AutomaticBeforeWrittenBeforeSource) {
  start_row(0, 5);
  EXPECT_EQ(seen(view(), "amount"), "source 10");
  EXPECT_EQ(seen(view(), "_n_"), "automatic 5.00");
  EXPECT_EQ(seen(view(), "_ERROR_"), "automatic 0.00");
  ASSERT_TRUE(assign_logical_value(state_, "Amount", L(I(99))).ok());
  EXPECT_EQ(seen(view(), "amount"), "owned 99");
  ASSERT_TRUE(set_automatic_value(state_, " amount ", L(RuntimeValue::boolean(true))).ok());
  EXPECT_EQ(seen(view(), "AMOUNT"), "automatic true");
  ASSERT_TRUE(assign_logical_value(state_, "_N_", L(I(1))).ok());
  EXPECT_EQ(seen(view(), "_N_"), "automatic 5.00");
  EXPECT_EQ(state_.row_assigned.size(), 2u);
  EXPECT_TRUE(state_.row_assigned.contains("AMOUNT"));

  start_row(1, 6);
  EXPECT_EQ(seen(view(), "amount"), "source 20");  // the write and the automatic value were for one row
  EXPECT_EQ(seen(view(), "name"), "source 'b'");
  EXPECT_TRUE(state_.row_assigned.empty());
  start_row(2, 7);
  EXPECT_EQ(seen(view(), "name"), "source null");
  EXPECT_EQ(seen(view(), "unknown"), "<absent>");
  // A blank lookup is an error, not an absent column, and the error quotes the name untrimmed.
  EXPECT_EQ(seen(view(), " "), "error: invalid logical column alias ' ': logical name must not be empty");
}

// A write to an unknown name adds a binding under its key ("LOOP_I", not the spelling written);
// the next row drops it by resetting to `base_`. A blank write's error quotes the trimmed text,
// unlike the lookup's.
TEST_F(RowLoop, WritesToNewNamesLastOneRow) {
  start_row(0, 1);
  ASSERT_TRUE(assign_logical_value(state_, " loop_i", L(I(3))).ok());
  EXPECT_EQ(names_of(view()).back(), "LOOP_I");
  EXPECT_EQ(seen(view(), "Loop_I"), "owned 3");
  start_row(1, 2);
  EXPECT_EQ(seen(view(), "loop_i"), "<absent>");
  EXPECT_EQ(view().bindings.size(), base_);
  EXPECT_EQ(assign_logical_value(state_, " \t", L(I(1))).error(),
            "invalid logical column alias '': logical name must not be empty");
}

// Even an empty projection marks the view projected; from then on only existing columns can be
// written, a refused write leaves no trace in `row_assigned`, and an existing source column such
// as name still accepts a write of another type.
TEST_F(RowLoop, ProjectedViewsAcceptNoNewColumns) {
  start_row(0, 1);
  ASSERT_TRUE(apply_output_projection(view(), {}, {}, {}).ok());
  EXPECT_TRUE(view().projected);
  EXPECT_EQ(assign_logical_value(state_, "fresh", L(I(1))).error(),
            "logical column 'FRESH' is not visible and cannot be written");
  EXPECT_FALSE(state_.row_assigned.contains("FRESH"));
  EXPECT_TRUE(assign_logical_value(state_, "total", L(I(1))).ok());
  EXPECT_TRUE(assign_logical_value(state_, "name", L(I(1))).ok());
  EXPECT_EQ(display_row_view_error(declare_owned_column(view(), "fresh ").error()),
            "logical column 'fresh ' is not visible and cannot be written");
}

// On row 1 the list column resolves to a source cell at that row, which scalar conversion refuses,
// naming slot 2 (xs is the third field), while amount converts to 20. With no view, resolving
// fails but writes are still recorded and rows still begin.
TEST_F(RowLoop, NestedColumnsYieldSourceCells) {
  start_row(1, 1);
  auto value = resolve_runtime_value(state_, "xs");
  ASSERT_TRUE(value.ok()) << value.error();
  ASSERT_TRUE(value->has_value());
  const auto* cell = std::get_if<SourceCell>(&(*value)->value);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->row, 1u);
  EXPECT_EQ(expect_scalar_value(**value).error(),
            "nested source cell access is unsupported for scalar conversion (source_id=SourceId(0), row=1, slot=2)");
  auto amount = resolve_runtime_value(state_, "amount");
  EXPECT_EQ(expect_scalar_value(**amount).value(), I(20));
  EXPECT_FALSE(resolve_runtime_value(state_, "nothing")->has_value());

  ExecutionState without_view;
  EXPECT_EQ(resolve_runtime_value(without_view, "x").error(), "logical row view is required for runtime value resolution");
  EXPECT_TRUE(assign_logical_value(without_view, "x ", L(I(1))).ok());
  EXPECT_TRUE(without_view.row_assigned.contains("X"));
  EXPECT_TRUE(begin_row_iteration(without_view, 1).ok());
}

// The cursor is checked on each source read, not at construction: a view with no cursors, one
// holding a copy of the cursor the registry does not own, and a row past the three source rows
// each fail with their own text.
TEST_F(RowLoop, SourceReadsCheckTheCursor) {
  start_row(0, 1);
  // Works on a copy so the view installed in the state stays intact.
  LogicalRowView copy = view();
  copy.cursors.clear();
  EXPECT_EQ(seen(copy, "amount"),
            "error: invalid source binding for logical column 'amount' (source_id=SourceId(0), slot=0): source "
            "cursor is not available");
  copy.cursors[SourceId{0}] = std::make_shared<SourceCursor>(*source_.cursor);
  EXPECT_EQ(seen(copy, "amount"),
            "error: invalid source binding for logical column 'amount' (source_id=SourceId(0), slot=0): source "
            "cursor owner does not match the execution registry");
  copy.current_row = 3;
  copy.cursors = view().cursors;
  EXPECT_EQ(seen(copy, "amount"),
            "error: invalid source binding for logical column 'amount' (source_id=SourceId(0), slot=0): row index "
            "out of range: 3");
}

// The arguments are keep, drop and rename lists. Keep matches keys whatever their case but is not
// trimmed ("amount " keeps nothing), drop wins over keep, a renamed column keeps its place, its
// value and its source field's name, and renaming onto a dropped name is allowed.
TEST_F(RowLoop, ProjectionKeepsDropsAndRenames) {
  start_row(0, 1);
  LogicalRowView keep_drop = view();
  ASSERT_TRUE(apply_output_projection(keep_drop, {"AMOUNT", "name", "total"}, {"NAME"}, {}).ok());
  EXPECT_EQ(names_of(keep_drop), (std::vector<std::string>{"amount", "Total"}));
  EXPECT_EQ(seen(keep_drop, "name"), "<absent>");

  LogicalRowView padded = view();
  ASSERT_TRUE(apply_output_projection(padded, {"amount "}, {}, {}).ok());
  EXPECT_TRUE(names_of(padded).empty());

  ASSERT_TRUE(assign_logical_value(state_, "total", L(I(7))).ok());
  LogicalRowView renamed = view();
  ASSERT_TRUE(apply_output_projection(renamed, {}, {}, {{"TOTAL", "Sum"}, {"amount", "Value"}}).ok());
  EXPECT_EQ(names_of(renamed), (std::vector<std::string>{"Value", "name", "xs", "Sum"}));
  EXPECT_EQ(seen(renamed, "sum"), "owned 7");
  EXPECT_EQ(seen(renamed, "total"), "<absent>");
  EXPECT_EQ(seen(renamed, "value"), "source 10");
  EXPECT_EQ((*renamed.fields[0]).name, "amount");  // the source field keeps its own name
  EXPECT_EQ(renamed.fields[3], nullptr);

  LogicalRowView onto_dropped = view();
  EXPECT_TRUE(apply_output_projection(onto_dropped, {}, {"name"}, {{"amount", "NAME"}}).ok());
  EXPECT_EQ(names_of(onto_dropped), (std::vector<std::string>{"NAME", "xs", "Total"}));
}

// Keep matches case in ASCII letters only, so the first column, whose kept spelling differs from
// its own outside ASCII, is dropped and only x remains.
TEST_F(RowLoop, ProjectionMatchesAsciiCaseOnly) {
  Source source(int_columns({"caf\xC3\xA9", "x"}));
  auto view = source.view();
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(apply_output_projection(*view, {"CAF\xC3\x89", "X"}, {}, {}).ok());
  EXPECT_EQ(names_of(*view), std::vector<std::string>{"x"});
}

// Renaming amount onto the existing name column fails with the shared key and leaves names, the
// projected flag and both values as they were; a blank rename target fails as an invalid alias.
TEST_F(RowLoop, ARenameCollisionLeavesTheViewUnchanged) {
  start_row(0, 1);
  ASSERT_TRUE(assign_logical_value(state_, "name", L(T("w"))).ok());
  LogicalRowView before = view();
  LogicalRowView target = view();
  auto result = apply_output_projection(target, {}, {}, {{"amount", "name"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(display_row_view_error(result.error()), "logical column name collision for 'NAME': 'name' and 'name'");
  EXPECT_EQ(names_of(target), names_of(before));
  EXPECT_FALSE(target.projected);
  EXPECT_EQ(seen(target, "name"), "owned 'w'");
  EXPECT_EQ(seen(target, "amount"), "source 10");

  auto blank = apply_output_projection(target, {}, {}, {{"amount", " "}});
  EXPECT_EQ(display_row_view_error(blank.error()), "invalid logical column alias ' ': logical name must not be empty");
}

// A written value stays with its column through a projection: the name a
// column takes over never shows another column's value.
TEST_F(RowLoop, WrittenValuesFollowTheirColumnsThroughAProjection) {
  start_row(0, 1);
  ASSERT_TRUE(assign_logical_value(state_, "y", L(I(111))).ok());
  LogicalRowView drop_and_rename = view();
  ASSERT_TRUE(apply_output_projection(drop_and_rename, {}, {"y"}, {{"amount", "y"}}).ok());
  EXPECT_EQ(seen(drop_and_rename, "y"), "source 10");

  ASSERT_TRUE(assign_logical_value(state_, "a", L(I(1))).ok());
  ASSERT_TRUE(assign_logical_value(state_, "b", L(I(2))).ok());
  ASSERT_TRUE(assign_logical_value(state_, "name", L(T("written"))).ok());
  LogicalRowView swapped = view();
  ASSERT_TRUE(apply_output_projection(swapped, {}, {}, {{"a", "b"}, {"b", "a"}, {"name", "amount"}, {"amount", "name"}}).ok());
  EXPECT_EQ(seen(swapped, "a"), "owned 2");
  EXPECT_EQ(seen(swapped, "b"), "owned 1");
  EXPECT_EQ(seen(swapped, "amount"), "owned 'written'");
  EXPECT_EQ(seen(swapped, "name"), "source 10");

  // A second projection (the target's options) builds on the first.
  ASSERT_TRUE(apply_output_projection(swapped, {"A", "name"}, {}, {{"a", "z"}}).ok());
  // Kept columns stay in binding order: the column now called name came from amount, ahead of the
  // former b now called z.
  EXPECT_EQ(names_of(swapped), (std::vector<std::string>{"name", "z"}));
  EXPECT_EQ(seen(swapped, "z"), "owned 2");
}

// A snapshot reads the source at another row but carries no automatic values and no owned values,
// so the declared column reports its value missing; the current view keeps its write of -1.
TEST_F(RowLoop, SnapshotsReadOtherRowsOfTheSource) {
  start_row(1, 2);
  ASSERT_TRUE(assign_logical_value(state_, "amount", L(I(-1))).ok());
  auto previous = snapshot_row_view(view(), 0);
  ASSERT_TRUE(previous.ok());
  EXPECT_EQ(seen(*previous, "amount"), "source 10");
  EXPECT_EQ(seen(*previous, "_N_"), "<absent>");
  EXPECT_EQ(seen(*previous, "total"), "error: owned value for logical column 'Total' is missing (binding=TOTAL)");
  EXPECT_EQ(seen(view(), "amount"), "owned -1");

  // Row 3 is past the source, which a snapshot reports at once through the first source binding.
  auto beyond = snapshot_row_view(view(), 3);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(display_row_view_error(beyond.error()),
            "invalid source binding for logical column 'amount' (source_id=SourceId(0), slot=0): row index out of "
            "range: 3");

  LogicalRowView owned_only = view();
  ASSERT_TRUE(apply_output_projection(owned_only, {"total"}, {}, {}).ok());
  // With only the owned column left there is no source binding to check, so any row is accepted.
  EXPECT_TRUE(snapshot_row_view(owned_only, 99).ok());
}

// Numeric cells arrive by value; every copy of a lookup must still read its
// own value, also through the evaluator's borrowed reads.
TEST_F(RowLoop, ByValueCellsSurviveCopiesAndReachTheEvaluator) {
  start_row(1, 1);
  auto looked = lookup_logical_value(view(), "amount");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  ColumnValueRef copy = **looked;
  ColumnValueRef moved = std::move(**looked);
  EXPECT_EQ(copy.scalar, &copy.scalar_value);
  EXPECT_EQ(*copy.scalar, I(20));
  EXPECT_EQ(*moved.scalar, I(20));
  auto text = lookup_logical_value(view(), "name");
  EXPECT_NE((*text)->scalar, &(*text)->scalar_value);  // lent by the decode cache

  auto native = resolve_native_value(state_, "amount");
  ASSERT_TRUE(native.ok());
  NativeValue kept = std::move(native).value();
  EXPECT_EQ(*kept.scalar, I(20));
  auto value = evaluate_expression(Expression(NameExpr{"amount"}), state_);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, I(20));

  auto before = snapshot_row_view(view(), 0);
  ASSERT_TRUE(before.ok());
  auto previous = lookup_logical_value(*before, "amount");
  auto current = lookup_logical_value(view(), "amount");
  // Compares the current row's 20 with the previous row's 10 through the copies taken from two
  // views, so they are unequal.
  auto equal = compare_column_between_rows(*current, *previous, "amount", "BY");
  ASSERT_TRUE(equal.ok()) << equal.error();
  EXPECT_FALSE(*equal);
}

// Each ref pairs a binding with its field: xs is a source binding with a list field, and the owned
// Total binding carries key "TOTAL" and no field.
TEST_F(RowLoop, ColumnRefsListBindingsWithTheirFields) {
  const auto refs = collect_column_refs(view());
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<SourceBinding>(refs[2].binding->kind));
  EXPECT_EQ(arrow_c::debug_type_text(*(*refs[2].field)->type).substr(0, 5), "List(");
  EXPECT_EQ(std::get<OwnedBinding>(refs[3].binding->kind).binding_name, "TOTAL");
  EXPECT_EQ(*refs[3].field, nullptr);
}

}  // namespace
}  // namespace tarnvel
