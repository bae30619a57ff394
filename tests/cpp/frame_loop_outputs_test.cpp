// The frame loop against the general row loop where only a caller of the
// row loop itself gets: collectors that keep every column in generic cells,
// a target column without a cell list, and a source whose row view cannot
// be built. Each step runs through both loops (TARNVEL_NATIVE_LOOP) over the
// same sources, set up as execute_block sets them up, and must give the
// same tables or the same failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "output/row_collection.h"
#include "output/table_export.h"
#include "output_test_sources.h"
#include "output_test_support.h"
#include "pyref/python_text.h"
#include "runtime/execution_state.h"
#include "runtime/lowering.h"
#include "runtime/row_loop.h"
#include "runtime/statement_executor.h"
#include "runtime/step_setup.h"
#include "typed_ast/parse_payload.h"
#include "typed_documents.h"
#include "unicode/unicode_text.h"

namespace tarnvel::testing {
namespace {

using namespace testdoc;

std::string name_list(const std::string& kind, const std::vector<std::string>& names) {
  std::vector<std::string> items;
  for (const std::string& n : names) items.push_back(name(n));
  return statement(kind, "{\"tag\":\"name_list\",\"names\":[" + join(items) + "]}");
}

std::string binary(const std::string& op, const std::string& left, const std::string& right) {
  return "{\"tag\":\"binary\",\"span\":" + span() + ",\"origin\":null,\"operator\":\"" + op + "\",\"left\":" + left +
         ",\"right\":" + right + "}";
}

std::string number(const std::string& lexeme) { return literal("numeric", "\"" + lexeme + "\""); }

std::string target_options(const std::string& rename = "{}") {
  return "{\"in_var\":null,\"keep_vars\":[],\"drop_vars\":[],\"where_expr\":null,\"rename_map\":" + rename +
         ",\"firstobs\":null,\"obs\":null}";
}

// A step over SET a b (as many sources as the test gives) writing to OUT
// and OUT2, OUT2 renaming x to _N_ (so that it shows the row number).
std::string step_document(const std::vector<std::string>& statements) {
  std::vector<std::string> all{set_statement({dataset_ref("a"), dataset_ref("b")})};
  all.insert(all.end(), statements.begin(), statements.end());
  return "{\"version\":1,\"output_targets\":[\"OUT\",\"OUT2\"],\"default_target\":\"OUT\","
         "\"suppress_implicit_output\":false,\"effective_output_options\":{\"OUT\":" +
         target_options() + ",\"OUT2\":" + target_options("{\"x\":\"_N_\"}") + "},\"statements\":[" + join(all) +
         "]}";
}

// Source a: int64 g (groups), float64 x, utf8 s, date32 d (read through
// the decoder), a list column; two batches.
std::vector<ArrayLayout> columns(int64_t base) {
  return {named(fixed<int64_t>("l", {base, base, base + 1, std::nullopt}), "g"),
          named(fixed<double>("g", {0.5, std::nullopt, -2.0, 1e300}), "x"),
          named(strings({"a", std::nullopt, "", "b"}), "s"),
          named(fixed<int32_t>("tdD", {18000, 18001, std::nullopt, 18003}), "d"),
          named(list_of(fixed<int64_t>("l", {1, 2, 3}), {0, 1, 1, 3, 3}), "l")};
}

struct Outcome {
  std::string failure;  // empty when the step ran
  std::string forms;    // per column: G for generic cells, T for a typed form
  std::string tables;   // the outputs as pyarrow shows them
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << outcome.failure << "\n" << outcome.forms << "\n" << outcome.tables;
}

std::string forms(const OutputCollectors& collectors) {
  std::string out;
  for (const char* target : {"OUT", "OUT2"}) {
    const OutputCollector& collector = collectors.at(target);
    out += std::string(target) + ":";
    for (const std::string& column : collector.column_order) {
      auto cells = collector.column_cells.find(column);
      if (cells != collector.column_cells.end()) out += " " + column + (cells->second.generic() ? "=G" : "=T");
    }
    out += " ";
  }
  return out;
}

std::string describe(OutputCollectors&& collectors) {
  auto streams = export_output_tables(std::move(collectors));
  if (!streams.ok()) return "export failed: " + streams.error();
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "streams", streams->get());
  PyRef done = PyRef::steal(PyRun_String(R"(
import pyarrow as pa
parts = []
for name in sorted(streams):
    table = pa.RecordBatchReader._import_from_c_capsule(streams[name]).read_all()
    parts.append(name + ": " + repr(table.schema) + " " + repr(table.to_pylist()))
result = "\n".join(parts)
)",
                                         Py_file_input, globals.get(), globals.get()));
  if (!done) return "python failure: " + take_python_error_text();
  auto text = py_str_to_utf8(PyDict_GetItemString(globals.get(), "result"));
  return text.ok() ? text.value() : "unreadable";
}

struct Step {
  std::string document;
  std::vector<std::shared_ptr<SourceCursor>> cursors;  // SET a b, in order
  std::shared_ptr<ExecutionRegistry> registry;
  bool generic = false;
  // Fixes the collectors' columns before they are declared, as a handoff
  // plan does, and changes them after.
  std::function<void(OutputCollectors&)> plan = [](OutputCollectors&) {};
  std::function<void(OutputCollectors&)> adjust = [](OutputCollectors&) {};
};

Outcome run(const char* loop, const Step& step) {
  auto typed = parse_typed_payload(step.document);
  EXPECT_TRUE(typed.ok()) << typed.error();
  auto lowered = lower_program(typed.value());
  EXPECT_TRUE(lowered.ok()) << lowered.error();
  const RuntimeProgram& program = lowered.value();
  const StepScan scan = scan_statements(program);
  std::vector<LoadedSource> sources;
  for (size_t i = 0; i < step.cursors.size(); ++i)
    sources.push_back(LoadedSource{i == 0 ? "a" : "b", step.cursors[i]});
  OutputCollectors collectors;
  for (const std::string& target : program.output_targets) {
    OutputCollector& collector = collectors[target];
    collector.registry = step.registry;
    collector.generic_columns = step.generic;
  }
  step.plan(collectors);
  ExecutionState state;
  state.registry = step.registry;
  StepContext context;
  context.default_target = program.default_target;
  context.output_targets = program.output_targets;
  context.target_options = scan.target_options;
  context.keep_names = scan.keep_names;
  context.drop_names = scan.drop_names;
  context.rename_map = scan.rename_map;
  context.collectors = &collectors;
  context.excluded_output_names = excluded_output_names(scan);
  context.block_ends = matching_block_ends(program.statements);
  const std::vector<std::string> assigned = collect_assigned_names(program.statements);
  // The columns every source whose view builds can show, as execute_block
  // declares them before the loop.
  for (const LoadedSource& source : sources) {
    Result<LogicalRowView> view = build_source_view(state, source, assigned);
    if (!view.ok()) continue;
    for (const std::string& target : program.output_targets) {
      const RuntimeDatasetOptions& options =
          options_of_target(scan.target_options, unicode::to_lower(target));
      EXPECT_TRUE(declare_target_columns(collectors, target, view.value(), scan.keep_names, scan.drop_names,
                                         scan.rename_map, options.keep_vars, options.drop_vars, options.rename_map,
                                         context.excluded_output_names)
                      .ok());
    }
  }
  step.adjust(collectors);
  setenv("TARNVEL_NATIVE_LOOP", loop, 1);
  Result<void, LoopFailure> looped = run_row_loop(RowLoopInput{program, scan, context, sources, assigned}, state);
  unsetenv("TARNVEL_NATIVE_LOOP");
  Outcome outcome;
  if (!looped.ok()) {
    if (const auto* d = std::get_if<LoopDiagnostic>(&looped.error())) {
      outcome.failure = d->code + " " + d->location + ": " + d->message;
    } else if (const auto* v = std::get_if<LoopValueError>(&looped.error())) {
      outcome.failure = "ValueError: " + v->message;
    } else {
      outcome.failure = "interrupted";
    }
    return outcome;
  }
  outcome.forms = forms(collectors);
  outcome.tables = describe(std::move(collectors));
  return outcome;
}

// The general loop's outcome, and the frame loop's.
void expect_same(const Step& step, const std::string& expected_failure) {
  const Outcome general = run("general", step);
  const Outcome frame = run("frame", step);
  EXPECT_EQ(frame, general);
  EXPECT_EQ(general.failure, expected_failure);
}

struct OutputsFixture : ::testing::Test {
  Sources sources;
  void SetUp() override {
    sources.add_stream(stream_of({batch(columns(1)), batch(columns(5))}));
    sources.add_stream(stream_of({batch({named(fixed<int64_t>("l", {9, 9}), "g")})}));
  }
  Step step(const std::vector<std::string>& statements) {
    return Step{step_document(statements), sources.cursors, sources.registry};
  }
};

// Written numbers and texts, source columns of each kind (one read through
// the decoder, one nested), a column showing the row number, FIRST. flags.
const std::vector<std::string> kStatements{
    name_list("BY", {"g"}),
    assign_statement(name_target("y"), binary("*", name("x"), number("2"))),
    assign_statement(name_target("t"), name("s")),
    assign_statement(name_target("f"), name("first.g")),
};

void fix_columns(OutputCollectors& collectors) {
  OutputCollector& out = collectors.at("OUT");
  for (const char* column : {"l", "_N_", "first.g", "y", "g", "d", "s"}) {
    out.column_order.push_back(column);
    out.column_cells.emplace(column, OutputColumn{});
  }
  out.columns_fixed = true;
}

TEST_F(OutputsFixture, GenericCellCollectorsTakeTheGeneralLoopsCells) {
  REQUIRE_PYARROW();
  for (const bool fixed : {false, true}) {
    Step generic = step(kStatements);
    generic.generic = true;
    if (fixed) generic.plan = fix_columns;
    expect_same(generic, "");
    const Outcome frame = run("frame", generic);
    EXPECT_EQ(frame.forms.find("=T"), std::string::npos) << frame.forms;
    // And the same tables as typed columns give.
    Step typed = step(kStatements);
    if (fixed) typed.plan = fix_columns;
    EXPECT_EQ(frame.tables, run("frame", typed).tables);
  }
}

TEST_F(OutputsFixture, AColumnWithoutACellListFailsTheRow) {
  REQUIRE_PYARROW();
  for (const bool generic : {false, true}) {
    Step missing = step(kStatements);
    missing.generic = generic;
    missing.adjust = [](OutputCollectors& collectors) {
      OutputCollector& out = collectors.at("OUT");
      out.column_order.insert(out.column_order.begin() + 1, "ghost");
    };
    expect_same(missing,
                "RUNTIME_EXPRESSION_EVALUATION_ERROR output: Vorn output projection failed: missing output column "
                "buffer for 'ghost'");
  }
}

TEST_F(OutputsFixture, ASourceWhoseViewCannotBeBuiltFailsWhenItsTurnComes) {
  REQUIRE_PYARROW();
  // The second source's cursor was never registered: its view fails to
  // build once the first source's rows have run.
  ReleaseLog log;
  auto opened = open_source_cursor(stream_capsule(stream_of({batch(columns(1))}), log).get());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Step unregistered = step(kStatements);
  unregistered.cursors[1] = std::make_shared<SourceCursor>(std::move(opened).value());
  expect_same(unregistered, "ValueError: source cursor is not registered in an execution registry");
  // A failing row of the first source comes first.
  Step failing = step({assign_statement(name_target("y"), binary("+", name("s"), number("1")))});
  failing.cursors[1] = unregistered.cursors[1];
  const Outcome general = run("general", failing);
  EXPECT_EQ(run("frame", failing), general);
  EXPECT_EQ(general.failure.rfind("RUNTIME_EXPRESSION_EVALUATION_ERROR statement", 0), 0u) << general.failure;
}

}  // namespace
}  // namespace tarnvel::testing
