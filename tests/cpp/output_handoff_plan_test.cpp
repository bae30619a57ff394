// Reading the output handoff plan from the Python objects a host may pass:
// dicts, objects with `get`, objects with attributes, and the failures of
// each.
#include "output/handoff_plan.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pyref/python_text.h"

namespace tarnvel {
namespace {

// Runs `code` in a fresh namespace and returns its `plan` (null when the
// code defines none).
PyRef make_plan(const std::string& code) {
  PyRef globals = PyRef::steal(PyDict_New());
  // Each call gets its own globals dict, so names from one case's setup never reach another;
  // `__builtins__` is set so the setup code can use `property`, `dict` and `RuntimeError`.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // Globals double as locals, so the class definitions and `plan` all land in the one dict that is
  // searched below.
  PyRef done = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
  // A failed setup is recorded but not fatal, and the case goes on with whatever `plan` was bound,
  // which may be none.
  if (!done) ADD_FAILURE() << "setup code failed: " << take_python_error_text();
  // PyDict_GetItemString returns a borrowed reference, and null with no exception set when the
  // code bound no `plan`.
  PyObject* plan = PyDict_GetItemString(globals.get(), "plan");
  return PyRef::borrow(plan);
}

// Expected state of one target's collector; the maps are ordered std::map so the test compares
// contents whatever container the collector itself uses.
struct TargetShape {
  std::vector<std::string> column_order;
  // True in the cases that give projected columns for the target, false otherwise.
  bool columns_fixed = false;
  // Keyed by output name, valued by source name: the rename `"x": "Total"` in dict_plan is
  // expected as `{"total", "x"}`, lowercased output mapped back to its source.
  std::map<std::string, std::string> source_names_by_output;
  // Column name to the type text exactly as written in the plan, such as "timestamp[us]".
  std::map<std::string, std::string> type_expectations;
};

// One table row: `code` runs after kClasses, and `targets` are the names passed to the reader in
// that order.
struct PlanCase {
  const char* label;
  std::string code;
  std::vector<std::string> targets;
  std::string error;                          // empty: success expected
  std::map<std::string, TargetShape> shapes{};  // per target, on success
};

// Helper classes prepended to every case, one for each way a value can be reached or fail: plain
// attributes, a `get` method, a `get` that raises, a property that raises, an object with neither,
// and a dict subclass.
const char* kClasses = R"(
class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)

class Getter:
    def __init__(self, data):
        self.data = data
    def get(self, key):
        return self.data.get(key)

class RaisingGet:
    def get(self, key):
        raise RuntimeError("boom")

class RaisingProperty:
    @property
    def output_handoff_plan(self):
        raise ValueError("bad")

class NoGet:
    pass

class DictSub(dict):
    pass
)";

class OutputHandoffPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(OutputHandoffPlan, ReadsEachTargetOrFailsWithItsText) {
  const PlanCase& c = GetParam();
  PyRef plan = make_plan(std::string(kClasses) + c.code);
  // An empty shared_ptr; none of these cases needs a registry.
  auto registry = std::shared_ptr<ExecutionRegistry>();
  auto result = read_output_handoff_plan(plan.get(), c.targets, registry);
  // On success or failure the reader must leave no Python exception pending; failures come back
  // only as text in the result.
  ASSERT_FALSE(PyErr_Occurred());
  if (!c.error.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  const OutputCollectors& collectors = result.value();
  // Counted against the expected shapes, not `c.targets`, because a target named twice yields one
  // collector.
  EXPECT_EQ(collectors.size(), c.shapes.size());
  for (const auto& [target, shape] : c.shapes) {
    ASSERT_EQ(collectors.count(target), 1u) << target;
    const OutputCollector& collector = collectors.at(target);
    EXPECT_EQ(collector.column_order, shape.column_order) << target;
    EXPECT_EQ(collector.columns_fixed, shape.columns_fixed) << target;
    using TextMap = std::map<std::string, std::string>;
    // Copying into std::map makes the comparison independent of the collector's map type and its
    // iteration order.
    EXPECT_EQ(TextMap(collector.source_names_by_output.begin(), collector.source_names_by_output.end()),
              shape.source_names_by_output)
        << target;
    EXPECT_EQ(TextMap(collector.type_expectations.begin(), collector.type_expectations.end()), shape.type_expectations)
        << target;
    // One cell holder per distinct projected name: projecting ["x", "y", "x"] gives column_order
    // {"x", "y"} and two column cells.
    EXPECT_EQ(collector.column_cells.size(), [&order = shape.column_order] {
      std::set<std::string> distinct(order.begin(), order.end());
      return distinct.size();
    }());
    // Reading the plan only creates collectors; no rows have been added yet.
    EXPECT_EQ(collector.row_count, 0u);
  }
}

// What a target gets when the plan says nothing about it: no columns, not fixed, no renames, no
// type texts.
const TargetShape kEmpty{};

// Some rows pin down order and reach: "out" matches neither "OUT" nor "work.out"; with no targets
// a RaisingGet plan is never touched; targets are checked in the order given, so 'A' fails before
// 'B' despite dict order; and projected columns are checked before renames.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputHandoffPlan,
    testing::Values(
        PlanCase{"dict_plan",
                 R"(plan = {"output_handoff_plan": {
    "projected_columns_by_target": {"OUT": ["a", "B", "c"]},
    "rename_map_by_target": {"OUT": {"x": "Total", "y": "Other"}},
    "type_expectations_by_target": {"OUT": {"a": "int", "B": "timestamp[us]"}}}})",
                 {"OUT"},
                 "",
                 {{"OUT", {{"a", "B", "c"}, true, {{"total", "x"}, {"other", "y"}}, {{"a", "int"}, {"B", "timestamp[us]"}}}}}},
        PlanCase{"attribute_plan_with_tuple",
                 R"(plan = Attrs(output_handoff_plan=Attrs(projected_columns_by_target={"OUT": ("a", "b")})))",
                 {"OUT"},
                 "",
                 {{"OUT", {{"a", "b"}, true, {}, {}}}}},
        PlanCase{"get_plan",
                 R"(plan = Getter({"output_handoff_plan": Getter({"rename_map_by_target": DictSub(OUT={"s": "t"})})}))",
                 {"OUT"},
                 "",
                 {{"OUT", {{}, false, {{"t", "s"}}, {}}}}},
        PlanCase{"name_projected_twice_is_one_column",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": ["x", "y", "x"]}}})",
                 {"OUT"},
                 "",
                 {{"OUT", {{"x", "y"}, true, {}, {}}}}},
        PlanCase{"type_texts_only", R"(plan = {"output_handoff_plan": {"type_expectations_by_target": {"OUT": {"t": "time64[us]"}}}})",
                 {"OUT"},
                 "",
                 {{"OUT", {{}, false, {}, {{"t", "time64[us]"}}}}}},
        PlanCase{"lookups_are_exact", R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"out": ["a"]}}})",
                 {"OUT", "work.out"},
                 "",
                 {{"OUT", kEmpty}, {"work.out", kEmpty}}},
        PlanCase{"no_execution_plan", "plan = None", {"OUT"}, "", {{"OUT", kEmpty}}},
        PlanCase{"handoff_plan_none", R"(plan = {"output_handoff_plan": None})", {"OUT"}, "", {{"OUT", kEmpty}}},
        PlanCase{"handoff_plan_missing", R"(plan = Attrs(row_loop_plan=1))", {"OUT"}, "", {{"OUT", kEmpty}}},
        PlanCase{"mapping_get_returning_none_is_absent",
                 R"(plan = {"output_handoff_plan": Getter({"projected_columns_by_target": None})})", {"OUT"}, "",
                 {{"OUT", kEmpty}}},
        PlanCase{"no_targets_reads_nothing", "plan = RaisingGet()", {}, "", {}},
        PlanCase{"target_declared_twice_has_one_collector",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": ["a"]}}})",
                 {"OUT", "OUT"},
                 "",
                 {{"OUT", {{"a"}, true, {}, {}}}}},
        PlanCase{"mapping_value_none_in_dict", R"(plan = {"output_handoff_plan": {"projected_columns_by_target": None}})",
                 {"OUT"}, "failed to read 'projected_columns_by_target[OUT]': AttributeError: 'NoneType' object has no attribute 'get'"},
        PlanCase{"target_entry_none",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": None}}})", {"OUT"},
                 "failed to deserialize projected columns for 'OUT': TypeError: 'NoneType' object is not an instance of 'Sequence'"},
        PlanCase{"projected_str_refused",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": "ab"}}})", {"OUT"},
                 "failed to deserialize projected columns for 'OUT': TypeError: a 'str' is not accepted as a sequence of column names"},
        PlanCase{"projected_item_not_str",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": ["a", 3]}}})", {"OUT"},
                 "failed to deserialize projected columns for 'OUT': TypeError: item 1: 'int' object is not an instance of 'str'"},
        PlanCase{"rename_map_not_dict",
                 R"(plan = {"output_handoff_plan": {"rename_map_by_target": {"OUT": [("a", "b")]}}})", {"OUT"},
                 "failed to deserialize rename map for 'OUT': TypeError: 'list' object is not an instance of 'dict'"},
        PlanCase{"type_text_not_str",
                 R"(plan = {"output_handoff_plan": {"type_expectations_by_target": {"OUT": {"a": 1}}}})", {"OUT"},
                 "failed to deserialize type expectations for 'OUT': TypeError: entry 'a': 'int' object is not an instance of 'str'"},
        PlanCase{"raising_get", "plan = RaisingGet()", {"OUT"},
                 "failed to read 'output_handoff_plan' from mapping: RuntimeError: boom"},
        PlanCase{"raising_attribute", "plan = RaisingProperty()", {"OUT"},
                 "failed to read attribute 'output_handoff_plan': ValueError: bad"},
        PlanCase{"mapping_without_get",
                 R"(plan = {"output_handoff_plan": {"rename_map_by_target": NoGet()}})", {"OUT"},
                 "failed to read 'rename_map_by_target[OUT]': AttributeError: 'NoGet' object has no attribute 'get'"},
        PlanCase{"target_get_raising",
                 R"(plan = {"output_handoff_plan": {"type_expectations_by_target": RaisingGet()}})", {"OUT"},
                 "failed to read 'type_expectations_by_target[OUT]': RuntimeError: boom"},
        PlanCase{"first_bad_target_in_program_order",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"B": 1, "A": 2}}})", {"A", "B"},
                 "failed to deserialize projected columns for 'A': TypeError: 'int' object is not an instance of 'Sequence'"},
        PlanCase{"checks_in_order_projected_rename_types",
                 R"(plan = {"output_handoff_plan": {"projected_columns_by_target": {"OUT": 1},
                             "rename_map_by_target": {"OUT": 1}}})",
                 {"OUT"},
                 "failed to deserialize projected columns for 'OUT': TypeError: 'int' object is not an instance of 'Sequence'"}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.label); });

// Output names are folded to lowercase before keying, so "Total" and "TOTAL" collide in one entry;
// which source survives is not fixed, so either is accepted.
TEST(OutputHandoffPlanRenames, OutputNamesDifferingInAsciiCaseLeaveOneEntry) {
  PyRef plan = make_plan(R"(plan = {"output_handoff_plan": {"rename_map_by_target": {"OUT": {"x": "Total", "y": "TOTAL"}}}})");
  auto result = read_output_handoff_plan(plan.get(), {"OUT"}, nullptr);
  ASSERT_TRUE(result.ok());
  const auto& renames = result->at("OUT").source_names_by_output;
  ASSERT_EQ(renames.size(), 1u);
  ASSERT_EQ(renames.count("total"), 1u);
  EXPECT_TRUE(renames.at("total") == "x" || renames.at("total") == "y");
}

TEST(OutputHandoffPlanRenames, WithoutAnExecutionPlanEveryTargetIsEmpty) {
  // A null plan behaves like `plan = None`: every requested target still gets an empty, unfixed
  // collector.
  auto result = read_output_handoff_plan(nullptr, {"A", "B"}, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 2u);
  EXPECT_TRUE(result->at("A").column_order.empty());
  EXPECT_FALSE(result->at("B").columns_fixed);
}

}  // namespace
}  // namespace tarnvel
