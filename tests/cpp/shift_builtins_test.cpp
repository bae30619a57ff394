/*
 * Tests the lag(), lead() and shift() builtins. lag, and shift of a non-text value with a negative
 * offset, use per-distance queues in `ExecutionState::lag_queues`: each call pushes its value and
 * returns the one pushed that many calls earlier, or the default while the queue is short. lead,
 * and shift of a text name, read that input column at another row of the current source through
 * the logical row view, never the current row's writes. The table tests run queue steps and error
 * cases through `call` on one state each, and `ShiftLookup` registers two sources and runs a row
 * loop over one at a time.
 */
#include "expressions/functions/shift_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrow_builders.h"
#include "expressions/lag_queues.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

RuntimeValue num(double x) { return RuntimeValue::number(x); }
RuntimeValue text(std::string s) { return RuntimeValue::text(std::move(s)); }

enum class Fn { Lag, Lead, Shift };

// Dispatches on `Fn`; the trailing `fail` is reached only by a value outside the enum.
BuiltinResult call(ExecutionState& state, Fn fn, std::vector<RuntimeValue> args) {
  switch (fn) {
    case Fn::Lag: return builtin_lag(args, state);
    case Fn::Lead: return builtin_lead(args, state);
    case Fn::Shift: return builtin_shift(args, state);
  }
  return fail("unreachable");
}

// One queue-mode call per step, run in order on one state; `expected` is the
// value each call returns.
struct QueueStep {
  Fn fn;
  std::vector<RuntimeValue> args;
  RuntimeValue expected;
};
struct QueueCase {
  const char* name;
  std::vector<QueueStep> steps;
};

class ShiftQueues : public ::testing::TestWithParam<QueueCase> {};

// Each case starts from an empty state, and its steps share it so the queues carry over from step
// to step.
TEST_P(ShiftQueues, ReturnEarlierValues) {
  ExecutionState state;
  const QueueCase& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    auto result = call(state, c.steps[i].fn, c.steps[i].args);
    ASSERT_TRUE(result.ok()) << "step " << i << ": " << result.error();
    EXPECT_EQ(result.value(), c.steps[i].expected) << "step " << i;
  }
}

const RuntimeValue kNull = RuntimeValue::null();

// All call sites of one distance share a queue, so in interleaved_columns lag of y1 returns x1.
// With offset 3 the first three calls return null and the fourth returns 1. Offsets are truncated
// (1.9 acts as 1, -3.5 as 3) and may be numeric text. In values_copied_whole the last call returns
// the null pushed before it, not its default 9, since the default applies only while the queue is
// short.
INSTANTIATE_TEST_SUITE_P(
    Table, ShiftQueues,
    ::testing::Values(
        QueueCase{"first_row_default_missing", {{Fn::Lag, {num(1)}, kNull}, {Fn::Lag, {num(2)}, num(1)}}},
        QueueCase{"first_row_given_default",
                  {{Fn::Lag, {num(1), num(1), text("none")}, text("none")}, {Fn::Lag, {num(2), num(1), text("none")}, num(1)}}},
        // a = lag(x); b = lag(y) on three rows: one distance-1 queue for both.
        QueueCase{"interleaved_columns",
                  {{Fn::Lag, {text("x1")}, kNull},
                   {Fn::Lag, {text("y1")}, text("x1")},
                   {Fn::Lag, {text("x2")}, text("y1")},
                   {Fn::Lag, {text("y2")}, text("x2")}}},
        QueueCase{"offset_three",
                  {{Fn::Lag, {num(1), num(3)}, kNull},
                   {Fn::Lag, {num(2), num(3)}, kNull},
                   {Fn::Lag, {num(3), num(3)}, kNull},
                   {Fn::Lag, {num(4), num(3)}, num(1)},
                   {Fn::Lag, {num(5), num(3)}, num(2)},
                   {Fn::Lag, {num(6), num(3)}, num(3)},
                   {Fn::Lag, {num(7), num(3)}, num(4)}}},
        // Distances keep separate queues.
        QueueCase{"distances_apart",
                  {{Fn::Lag, {num(1), num(2)}, kNull},
                   {Fn::Lag, {num(10)}, kNull},
                   {Fn::Lag, {num(2), num(2)}, kNull},
                   {Fn::Lag, {num(20)}, num(10)},
                   {Fn::Lag, {num(3), num(2)}, num(1)}}},
        QueueCase{"offset_truncated", {{Fn::Lag, {num(1), num(1.9)}, kNull}, {Fn::Lag, {num(2), num(1.9)}, num(1)}}},
        QueueCase{"offset_as_text", {{Fn::Lag, {num(1), text("2")}, kNull}}},
        // shift() of a value with a negative offset is lag() and shares its queue.
        QueueCase{"shift_shares_lag_queue",
                  {{Fn::Lag, {num(1)}, kNull}, {Fn::Shift, {num(2), num(-1)}, num(1)}, {Fn::Lag, {num(3)}, num(2)}}},
        QueueCase{"shift_negative_three",
                  {{Fn::Shift, {num(1), num(-3)}, kNull}, {Fn::Lag, {num(2), num(3)}, kNull},
                   {Fn::Lag, {num(3), num(3)}, kNull}, {Fn::Shift, {num(4), num(-3.5), num(0)}, num(1)}}},
        QueueCase{"shift_zero_is_the_value",
                  {{Fn::Shift, {num(7), num(0), text("d")}, num(7)}, {Fn::Lag, {num(1)}, kNull}}},
        // Values keep their kind and payload through the queue.
        QueueCase{"values_copied_whole",
                  {{Fn::Lag, {RuntimeValue::integer(-5)}, kNull},
                   {Fn::Lag, {RuntimeValue::boolean(true)}, RuntimeValue::integer(-5)},
                   {Fn::Lag, {kNull}, RuntimeValue::boolean(true)},
                   {Fn::Lag, {num(1), num(1), num(9)}, kNull}}}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  Fn fn;
  std::vector<RuntimeValue> args;
  std::string message;
};

class ShiftErrors : public ::testing::TestWithParam<ErrorCase> {};

// The first lag pushes 1 into the distance-1 queue; if the failing call had pushed anything, the
// following lag would not return 1.
TEST_P(ShiftErrors, FailWithoutTouchingTheQueues) {
  ExecutionState state;
  ASSERT_TRUE(builtin_lag(std::vector<RuntimeValue>{num(1)}, state).ok());
  const ErrorCase& c = GetParam();
  auto result = call(state, c.fn, c.args);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), c.message);
  // The distance-1 queue still hands back the first value.
  auto next = builtin_lag(std::vector<RuntimeValue>{num(2)}, state);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), num(1));
}

// Offsets below 1 fail, including 0.9, NaN and a missing value; non-numeric text fails the numeric
// conversion. shift of a non-text value with the default or a positive offset fails, as does any
// name lookup with no row view.
INSTANTIATE_TEST_SUITE_P(
    Table, ShiftErrors,
    ::testing::Values(ErrorCase{"lag_zero", Fn::Lag, {num(1), num(0)}, "lag() offset must be >= 1"},
                    ErrorCase{"lag_negative", Fn::Lag, {num(1), num(-1)}, "lag() offset must be >= 1"},
                    ErrorCase{"lag_below_one", Fn::Lag, {num(1), num(0.9)}, "lag() offset must be >= 1"},
                    ErrorCase{"lag_nan", Fn::Lag, {num(1), num(std::nan(""))}, "lag() offset must be >= 1"},
                    ErrorCase{"lag_missing_offset", Fn::Lag, {num(1), kNull}, "lag() offset must be >= 1"},
                    ErrorCase{"lag_bad_offset", Fn::Lag, {num(1), text("x")}, "numeric value required, got 'x'"},
                    ErrorCase{"lead_zero", Fn::Lead, {text("x"), num(0)}, "lead() offset must be >= 1"},
                    ErrorCase{"shift_default_offset", Fn::Shift, {num(1)},
                              "shift() with positive offset requires variable name text argument"},
                    ErrorCase{"shift_positive", Fn::Shift, {num(1), num(2)},
                              "shift() with positive offset requires variable name text argument"},
                    ErrorCase{"lead_without_view", Fn::Lead, {text("x")},
                              "logical row view is required for shift() variable lookup"},
                    ErrorCase{"shift_name_without_view", Fn::Shift, {text("x"), num(-1)},
                              "logical row view is required for shift() variable lookup"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// No call here ever reaches its distance, so every result is null, and the final count shows the
// thousand calls of each builtin reuse the same queues.
TEST(ShiftQueues, HugeDistancesCostOnlyWhatTheyHold) {
  ExecutionState state;
  // The largest distances never hand anything back and hold one value per call.
  for (int i = 0; i < 1000; ++i) {
    auto lag = builtin_lag(std::vector<RuntimeValue>{num(i), num(9.3e18)}, state);
    ASSERT_TRUE(lag.ok());
    EXPECT_TRUE(lag->is_null());
    auto shift = builtin_shift(std::vector<RuntimeValue>{num(i), num(-9.3e18)}, state);
    ASSERT_TRUE(shift.ok());
    EXPECT_TRUE(shift->is_null());
  }
  EXPECT_EQ(state.lag_queues.queues.size(), 2u);
}

// With distance 1000 the first 1000 calls return null and call i then returns i - 1000; over 10000
// calls the queue keeps exactly 1000 slots, reusing them.
TEST(ShiftQueues, LongQueueRecyclesItsSlots) {
  ExecutionState state;
  constexpr int kDistance = 1000;
  for (int i = 0; i < 10 * kDistance; ++i) {
    auto result = builtin_lag(std::vector<RuntimeValue>{num(i), num(kDistance)}, state);
    ASSERT_TRUE(result.ok());
    if (i < kDistance) {
      EXPECT_TRUE(result->is_null());
    } else {
      EXPECT_EQ(result.value(), num(i - kDistance));
    }
  }
  EXPECT_EQ(state.lag_queues.queues.at(kDistance).slots.size(), static_cast<size_t>(kDistance));
}

// For each distance, one state goes through the builtin and the other through the queue found
// once; every call must leave both producing the same value.
TEST(ShiftQueues, AQueueFoundOnceGivesWhatTheBuiltinGives) {
  // The frame loop finds a call site's queue once and pushes into it, values
  // of the kinds copied in place without a copy of a value, into a result
  // that it keeps from call to call; the queue is the builtin's.
  const std::vector<RuntimeValue> values = {num(1),  RuntimeValue::integer(2), num(3),  RuntimeValue::boolean(true),
                                            text("a"), kNull, num(4), num(5), RuntimeValue::integer(6),
                                            RuntimeValue::integer(7), num(8), text("b"), num(9)};
  for (uint64_t distance : {1, 2, 3}) {
    SCOPED_TRACE(distance);
    ExecutionState builtin, found;
    LagQueue* queue = find_lag_queue(found.lag_queues, distance);
    ASSERT_NE(queue, nullptr);
    RuntimeValue out = text("kept from call to call");
    const RuntimeValue fallback = num(-1);
    for (size_t i = 0; i < values.size(); ++i) {
      auto expected = builtin_lag(std::vector<RuntimeValue>{values[i], num(static_cast<double>(distance)), fallback},
                                  builtin);
      ASSERT_TRUE(expected.ok());
      // `push_lag_scalar` returns false for kinds it does not handle, and only then does
      // `push_lag_into` with the fallback take the value; `out` keeps unrelated text from the
      // start and is overwritten on each call.
      if (!push_lag_scalar(*queue, distance, values[i], out)) {
        ASSERT_TRUE(push_lag_into(*queue, distance, values[i], fallback, out).ok());
      }
      EXPECT_EQ(out, expected.value()) << "call " << i;
    }
    EXPECT_EQ(found.lag_queues.queues.size(), 1u);
  }
}

// ------------------------------------------------------------ lookups by name

using namespace tarnvel::testing;
using std::nullopt;

// Integer cells read from the sources come back as integer values, so expectations use this.
RuntimeValue I(int64_t x) { return RuntimeValue::integer(x); }

// Input sources registered as a step registers them, and a row loop over
// one of them at a time with a column that the step writes (y).
class ShiftLookup : public ::testing::Test {
 protected:
  // Source 0's second batch starts at row 2, so lookups from rows 0 and 1 can cross into it;
  // source 1 has no nested column.
  void SetUp() override {
    // Source 0: four rows in two batches; source 1: two rows.
    add_source(stream_of(
        {batch({named(fixed<int64_t>("l", {10, 20}), "x"), named(strings({"a", "b"}), "name"),
                named(list_of(fixed<int64_t>("l", {1, 2}), {0, 1, 2}), "items")}),
         batch({named(fixed<int64_t>("l", {30, 40}), "x"), named(strings({nullopt, "d"}), "name"),
                named(list_of(fixed<int64_t>("l", {3}), {0, 1, 1}), "items")})}));
    add_source(stream_of({batch({named(fixed<int64_t>("l", {100, 200}), "x"), named(strings({"p", "q"}), "name")})}));
  }

  // Registers the stream as `Source` does in the row view tests; sources get indexes in the order
  // they are added.
  void add_source(StreamLayout layout) {
    PyRef capsule = stream_capsule(std::move(layout), log_);
    auto opened = open_source_cursor(capsule.get());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto cursor = std::make_shared<SourceCursor>(std::move(opened).value());
    const SourceId id = register_source(*registry_, cursor);
    ASSERT_TRUE(assign_cursor_source_id(*cursor, id).ok());
    ASSERT_TRUE(attach_registry_handle(*cursor, registry_).ok());
    cursors_.push_back(cursor);
  }

  // A fresh view over the chosen source, with owned column y declared and the binding count kept
  // for row resets.
  void start_source(size_t index) {
    auto view = build_cursor_row_view(registry_, cursors_[index]);
    ASSERT_TRUE(view.ok()) << view.error();
    state_.row_view = std::move(view).value();
    ASSERT_TRUE(declare_owned_column(*state_.row_view, "y").ok());
    base_ = state_.row_view->bindings.size();
  }

  // Sets the row on both the state and the view; the counter starts at 1 and grows across sources,
  // and `_N_` reads it.
  void start_row(uint64_t row) {
    state_.current_row = row;
    reset_view_for_row(*state_.row_view, row, base_);
    ASSERT_TRUE(begin_row_iteration(state_, ++counter_).ok());
  }

  ReleaseLog log_;
  std::shared_ptr<ExecutionRegistry> registry_ = std::make_shared<ExecutionRegistry>();
  std::vector<std::shared_ptr<SourceCursor>> cursors_;
  ExecutionState state_;
  size_t base_ = 0;
  int64_t counter_ = 0;
};

struct LookupCase {
  const char* name;
  uint64_t row;
  Fn fn;
  std::vector<RuntimeValue> args;
  RuntimeValue expected;
  std::string error = {};   // expected instead of a value when not empty
  bool write_x = false;     // the step writes x on the current row first
};

// Combines the two-source fixture with a table of one call each, made on source 0 at the case's
// row.
class ShiftLookupTable : public ShiftLookup, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ShiftLookupTable, ReadsInputColumnsOfOtherRows) {
  const LookupCase& c = GetParam();
  start_source(0);
  start_row(c.row);
  if (c.write_x) {
    ASSERT_TRUE(assign_logical_value(state_, "x", LogicalValue{I(999)}).ok());
  }
  auto result = call(state_, c.fn, c.args);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), c.expected);
}

// lead from row 0 reads row 1, and items is slot 2, the third column.
const std::string kNestedRow1 =
    "nested source cell access is unsupported for shift() (source_id=SourceId(0), row=1, slot=2)";

// lead from row 1 reads 30 from the next batch; an offset past the end, even 1e300, gives the
// default; a missing cell yields null, not the default; unknown names, automatic names and a
// number used as a name give the default. Reads take the source even after x is written on the
// current row, and the owned column y has no value on another row.
INSTANTIATE_TEST_SUITE_P(
    Table, ShiftLookupTable,
    ::testing::Values(
        LookupCase{"lead_next_row", 0, Fn::Lead, {text("x")}, I(20)},
        LookupCase{"lead_into_next_batch", 1, Fn::Lead, {text("x")}, I(30)},
        LookupCase{"lead_offset_two", 1, Fn::Lead, {text("x"), num(2)}, I(40)},
        LookupCase{"lead_last_row", 3, Fn::Lead, {text("x")}, kNull},
        LookupCase{"lead_last_row_default", 3, Fn::Lead, {text("x"), num(1), text("none")}, text("none")},
        LookupCase{"lead_far_beyond", 1, Fn::Lead, {text("x"), num(1e300), num(0)}, num(0)},
        LookupCase{"lead_name_normalised", 0, Fn::Lead, {text(" X ")}, I(20)},
        LookupCase{"lead_missing_cell_is_a_value", 1, Fn::Lead, {text("name"), num(1), text("d")}, kNull},
        LookupCase{"lead_text_column", 2, Fn::Lead, {text("name")}, text("d")},
        LookupCase{"lead_unknown_name", 0, Fn::Lead, {text("nope"), num(1), text("d")}, text("d")},
        LookupCase{"lead_automatic_is_absent", 0, Fn::Lead, {text("_N_"), num(1), text("d")}, text("d")},
        LookupCase{"lead_number_names_its_text", 0, Fn::Lead, {num(5), num(1), text("d")}, text("d")},
        LookupCase{"lead_reads_source_not_write", 0, Fn::Lead, {text("x")}, I(20), "", true},
        LookupCase{"shift_zero_reads_source_not_write", 2, Fn::Shift, {text("x"), num(0)}, I(30), "", true},
        LookupCase{"shift_name_back", 2, Fn::Shift, {text("x"), num(-1)}, I(20)},
        LookupCase{"shift_name_back_first_row", 0, Fn::Shift, {text("x"), num(-1), text("d")}, text("d")},
        LookupCase{"shift_name_forward_by_default", 0, Fn::Shift, {text("x")}, I(20)},
        LookupCase{"shift_name_most_negative", 3, Fn::Shift, {text("x"), num(-1e300)}, kNull},
        LookupCase{"lead_written_column", 0, Fn::Lead, {text("y")}, kNull,
                   "owned value for logical column 'y' is missing (binding=Y)"},
        LookupCase{"lead_nested_column", 0, Fn::Lead, {text("items")}, kNull,
                   "complex access is unsupported for column 'items' during shift(): " + kNestedRow1},
        LookupCase{"shift_nested_column_name_as_given", 0, Fn::Shift, {text(" Items"), num(1)}, kNull,
                   "complex access is unsupported for column ' Items' during shift(): " + kNestedRow1}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// Lookups at other rows, including one that fails on the nested column, leave the current row, its
// written y and x and its `_N_` of 1 as they were.
TEST_F(ShiftLookup, TheCurrentRowIsUnchangedByALookup) {
  start_source(0);
  start_row(1);
  ASSERT_TRUE(assign_logical_value(state_, "y", LogicalValue{num(7)}).ok());
  ASSERT_TRUE(assign_logical_value(state_, "x", LogicalValue{I(999)}).ok());
  ASSERT_TRUE(builtin_lead(std::vector<RuntimeValue>{text("x")}, state_).ok());
  ASSERT_FALSE(builtin_lead(std::vector<RuntimeValue>{text("items")}, state_).ok());

  const LogicalRowView& view = *state_.row_view;
  EXPECT_EQ(view.current_row, 1u);
  auto y = resolve_runtime_value(state_, "y");
  ASSERT_TRUE(y.ok() && y->has_value());
  EXPECT_EQ(std::get<RuntimeValue>((*y)->value), num(7));
  auto x = resolve_runtime_value(state_, "x");
  ASSERT_TRUE(x.ok() && x->has_value());
  EXPECT_EQ(std::get<RuntimeValue>((*x)->value), I(999));
  auto n = resolve_runtime_value(state_, "_N_");
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ(std::get<RuntimeValue>((*n)->value), num(1));
}

// Queues belong to the state and run on across sources, while name lookups stay in the source of
// the current view.
TEST_F(ShiftLookup, QueuesRunOnAcrossSourcesWhileLookupsStayInTheirSource) {
  start_source(0);
  for (uint64_t row = 0; row < 4; ++row) {
    start_row(row);
    auto x = resolve_runtime_value(state_, "x");
    ASSERT_TRUE(x.ok() && x->has_value());
    auto lagged = builtin_lag(std::vector<RuntimeValue>{std::get<RuntimeValue>((*x)->value)}, state_);
    ASSERT_TRUE(lagged.ok());
  }
  // The last row of the first source looks no further than its source.
  auto lead_at_end = builtin_lead(std::vector<RuntimeValue>{text("x"), num(1), text("end")}, state_);
  ASSERT_TRUE(lead_at_end.ok());
  EXPECT_EQ(lead_at_end.value(), text("end"));

  start_source(1);
  start_row(0);
  auto first = builtin_lag(std::vector<RuntimeValue>{I(100)}, state_);
  ASSERT_TRUE(first.ok());
  // 40 is the x that lag pushed on the first source's last row.
  EXPECT_EQ(first.value(), I(40));  // pushed on the first source's last row
  auto next = builtin_lead(std::vector<RuntimeValue>{text("name")}, state_);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), text("q"));
  // Row 0 has no row before it in source 1, so the default is returned rather than a row of source
  // 0.
  auto before = builtin_shift(std::vector<RuntimeValue>{text("x"), num(-1), text("none")}, state_);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value(), text("none"));
}

}  // namespace
}  // namespace tarnvel
