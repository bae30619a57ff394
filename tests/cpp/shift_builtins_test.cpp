#include "expressions/functions/shift_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

RuntimeValue num(double x) { return RuntimeValue::number(x); }
RuntimeValue text(std::string s) { return RuntimeValue::text(std::move(s)); }

enum class Fn { Lag, Lead, Shift };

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

class ShiftQueues : public testing::TestWithParam<QueueCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Table, ShiftQueues,
    testing::Values(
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
    [](const testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  Fn fn;
  std::vector<RuntimeValue> args;
  std::string message;
};

class ShiftErrors : public testing::TestWithParam<ErrorCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Table, ShiftErrors,
    testing::Values(ErrorCase{"lag_zero", Fn::Lag, {num(1), num(0)}, "lag() offset must be >= 1"},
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
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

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

}  // namespace
}  // namespace tarnvel
