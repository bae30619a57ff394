// The row view remembers how names resolve and where source cells are; these
// tests change the view under what it remembered and check that every read
// still answers as a view that remembers nothing would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_test_sources.h"
#include "row_view/name_map.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

// A lookup's outcome as short text: "source 20", "owned 5", "automatic 1",
// "<absent>" or the error's display text.
std::string seen(const Result<bool, RowViewError>& found, const ColumnValueRef& ref) {
  if (!found.ok()) return display_row_view_error(found.error());
  if (!found.value()) return "<absent>";
  const RuntimeValue* value = nullptr;
  std::string kind;
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      kind = "source";
      value = ref.scalar;
      break;
    case ColumnValueRef::Kind::SourceCell:
      return "cell";
    case ColumnValueRef::Kind::Owned:
      kind = "owned";
      value = &std::get<RuntimeValue>(ref.stored->value);
      break;
    case ColumnValueRef::Kind::Automatic:
      kind = "automatic";
      value = &std::get<RuntimeValue>(ref.stored->value);
      break;
  }
  if (value->is_null()) return kind + " null";
  if (value->kind() == ValueKind::Integer) return kind + " " + std::to_string(value->as_integer());
  return kind + " ?";
}

std::string now(const LogicalRowView& view, std::string_view name) {
  ColumnValueRef ref;
  auto found = lookup_logical_value_into(view, name, ref);
  return seen(found, ref);
}

std::string at_row(const LogicalRowView& view, std::string_view name, uint64_t row) {
  ColumnValueRef ref;
  auto found = lookup_logical_value_at_row(view, name, row, ref);
  return seen(found, ref);
}

// What a snapshot on `row` answers, for comparison.
std::string through_snapshot(const LogicalRowView& view, std::string_view name, uint64_t row) {
  auto snapshot = snapshot_row_view(view, row);
  if (!snapshot.ok()) return display_row_view_error(snapshot.error());
  return now(*snapshot, name);
}

LogicalValue L(RuntimeValue v) { return LogicalValue{std::move(v)}; }

class RememberedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two batches, so that reads cross from one batch's cells to the next.
    sources_.add_stream(stream_of({batch({named(fixed<int64_t>("l", {10, 20}), "amount")}),
                                   batch({named(fixed<int64_t>("l", {30, nullopt, 50}), "amount")})}));
    state_.row_view = sources_.view(0);
    ASSERT_TRUE(declare_owned_column(view(), "total").ok());
    base_ = view().bindings.size();
  }

  void start_row(uint64_t row) {
    reset_view_for_row(view(), row, base_);
    ASSERT_TRUE(begin_row_iteration(state_, static_cast<int64_t>(row) + 1).ok());
  }

  LogicalRowView& view() { return *state_.row_view; }

  Sources sources_;
  ExecutionState state_;
  size_t base_ = 0;
};

TEST_F(RememberedNames, ReadsFollowTheRowsAcrossBatches) {
  const std::vector<std::string> expected{"source 10", "source 20", "source 30", "source null", "source 50"};
  for (uint64_t row = 0; row < expected.size(); ++row) {
    start_row(row);
    EXPECT_EQ(now(view(), "amount"), expected[row]) << row;
  }
}

TEST_F(RememberedNames, NeighbourRowLookupsAnswerAsSnapshots) {
  start_row(2);
  ASSERT_TRUE(assign_logical_value(state_, "amount", L(RuntimeValue::integer(7))).ok());
  ASSERT_TRUE(assign_logical_value(state_, "total", L(RuntimeValue::integer(8))).ok());
  ASSERT_TRUE(set_automatic_value(state_, "flag", L(RuntimeValue::integer(1))).ok());
  for (const char* name : {"amount", " AMOUNT ", "total", "flag", "nope"}) {
    for (uint64_t row : {0, 1, 2, 3, 4}) {
      ASSERT_TRUE(check_row_for_snapshot(view(), row).ok());
      EXPECT_EQ(at_row(view(), name, row), through_snapshot(view(), name, row)) << name << " at " << row;
    }
  }
  EXPECT_EQ(now(view(), "amount"), "owned 7");  // the current row keeps its write
  EXPECT_FALSE(check_row_for_snapshot(view(), 5).ok());
}

TEST_F(RememberedNames, ChangesUnderTheViewAreSeen) {
  start_row(0);
  std::string name = "amount";
  EXPECT_EQ(now(view(), name), "source 10");

  // The caller's text changes in place: same address, same length.
  const char* const at = name.data();
  name = "total ";
  ASSERT_EQ(name.data(), at);
  EXPECT_EQ(now(view(), name), "owned null");

  // An automatic value that appears later hides the column.
  ASSERT_TRUE(set_automatic_value(state_, "AMOUNT", L(RuntimeValue::integer(1))).ok());
  EXPECT_EQ(now(view(), "amount"), "automatic 1");

  // The written values set aside and put back, as lead() and shift() do.
  NameMap<LogicalValue> aside;
  view().owned_values.swap(aside);
  EXPECT_EQ(now(view(), "total"), "owned value for logical column 'total' is missing (binding=TOTAL)");
  view().owned_values.swap(aside);
  EXPECT_EQ(now(view(), "total"), "owned null");

  // A column added by a write, dropped by the next row and replaced by
  // another at the same position.
  ASSERT_TRUE(assign_logical_value(state_, "i", L(RuntimeValue::integer(3))).ok());
  EXPECT_EQ(now(view(), "i"), "owned 3");
  start_row(1);
  EXPECT_EQ(now(view(), "i"), "<absent>");
  ASSERT_TRUE(assign_logical_value(state_, "j", L(RuntimeValue::integer(4))).ok());
  EXPECT_EQ(now(view(), "i"), "<absent>");
  EXPECT_EQ(now(view(), "j"), "owned 4");
  EXPECT_EQ(view().bindings.size(), base_ + 1);
}

TEST(NameMap, ErasedKeysKeepTheirSlotsButNotTheirEntries) {
  NameMap<int> map;
  map.emplace("A", 1);
  map["B"] = 2;
  const uint64_t layout = map.layout();
  EXPECT_EQ(map.erase("A"), 1u);
  EXPECT_FALSE(map.contains("A"));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["A"], 0);  // value-initialised again, not the old 1
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.layout(), layout);  // refilling and clearing keep the slots
  EXPECT_TRUE(map.emplace("B", 5).second);
  EXPECT_FALSE(map.emplace("B", 6).second);

  NameMap<int> copy = map;  // only the entries travel
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.at("B"), 5);
  EXPECT_FALSE(copy.contains("A"));
  map.emplace("C", 7);
  EXPECT_NE(map.layout(), layout);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key + "=" + std::to_string(value));
  EXPECT_EQ(keys, (std::vector<std::string>{"B=5", "C=7"}));
}

}  // namespace
}  // namespace tarnvel
