// Output tables built from collectors and exported as Arrow C streams,
// read back with pyarrow. The tables must equal what pyarrow builds from the
// equivalent Python objects, whichever road a column took.
//
// pyarrow is needed for most of these tests; the embedded interpreter finds
// it only when PYTHONPATH names a site-packages directory that holds it
// (the tests skip otherwise, and the Python test suite covers the same
// behaviour through execute_block).
#include <Python.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "output/column_building.h"
#include "output/row_collection.h"
#include "output_test_sources.h"
#include "output_test_support.h"
#include "output/table_export.h"
#include "pyref/interpreter_lock.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;

// Runs Python code in a namespace that already holds `values`, returns `result`.
PyRef run_python(const std::string& code, std::vector<std::pair<const char*, PyObject*>> values = {}) {
  // `__builtins__` is set so that import statements in the code work. Py_file_input runs the text
  // as a module body. On a Python error, the error text becomes a test failure and the caller gets
  // an empty PyRef.
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  for (auto& [name, value] : values) PyDict_SetItemString(globals.get(), name, value);
  PyRef done = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) {
    ADD_FAILURE() << take_python_error_text();
    return PyRef();
  }
  // PyDict_GetItemString gives null without raising when `result` was never set, so that case also
  // yields an empty PyRef.
  return PyRef::borrow(PyDict_GetItemString(globals.get(), "result"));
}

OutputCell cell(RuntimeValue value) { return OutputCell{std::move(value)}; }
OutputCell null_cell() { return OutputCell{RuntimeValue::null()}; }
RuntimeValue date(int64_t y, int m, int d) { return RuntimeValue::date(*calendar::make_date(y, m, d)); }
RuntimeValue structure(std::vector<StructField> fields) {
  // The variant alternative is selected by index so that it is built directly from a StructValue.
  return RuntimeValue(ValueVariant(std::in_place_index<12>, StructValue{std::move(fields)}));
}

// row_count is overwritten with each column's length, so all columns added to one collector must
// be the same length. A type text, when given, becomes the column's type expectation.
void add_column(OutputCollector& collector, const std::string& name, std::vector<OutputCell> cells,
                const char* type_text = nullptr) {
  collector.column_order.push_back(name);
  collector.row_count = cells.size();
  collector.column_cells[name] = std::move(cells);
  if (type_text != nullptr) collector.type_expectations[name] = type_text;
}

// The exported streams of `collectors`, read back into a dict of tables.
PyRef export_and_read(const OutputCollectors& collectors, std::string* error = nullptr) {
  auto streams = export_output_tables(collectors);
  EXPECT_FALSE(PyErr_Occurred());
  if (!streams.ok()) {
    if (error != nullptr) {
      *error = streams.error();
    } else {
      ADD_FAILURE() << streams.error();
    }
    return PyRef();
  }
  return run_python(R"(
import pyarrow as pa
result = {}
for name, capsule in streams.items():
    assert type(capsule).__name__ == "PyCapsule"
    result[name] = pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
)",
                    {{"streams", streams->get()}});
}

// 2^53 + 1, which is 9007199254740993, is the smallest positive integer a double cannot hold
// exactly. It therefore shows whether an integer column stays int64.
const int64_t kBeyondFloat = (int64_t{1} << 53) + 1;

// Each column is either inferred from its values or built under a type text. pyarrow must produce
// an identical schema and data from the Python equivalents. Time{3723, 4000} is 3723 seconds
// (1:02:03) plus 4000 nanoseconds (4 microseconds), matching dt.time(1, 2, 3, 4). In the dt
// column, 1999 is expected as 1 microsecond. The integer and the unsigned 7 in "i" give one int64
// column.
TEST(OutputTableExport, BothRoadsGiveThePyarrowTableOfThePythonValues) {
  REQUIRE_PYARROW();
  OutputCollector collector;
  add_column(collector, "i", {cell(RuntimeValue::integer(-5)), null_cell(), cell(RuntimeValue::unsigned_int(7))});
  add_column(collector, "f",
             {cell(RuntimeValue::number(0.1 + 0.2)), cell(RuntimeValue::number(1.0 / 3.0)), cell(RuntimeValue::integer(2))});
  add_column(collector, "s", {cell(RuntimeValue::text("caf\xC3\xA9")), cell(RuntimeValue::text("")), null_cell()});
  add_column(collector, "b", {cell(RuntimeValue::boolean(true)), null_cell(), cell(RuntimeValue::boolean(false))});
  add_column(collector, "d", {cell(date(2024, 2, 29)), cell(date(1, 1, 1)), null_cell()});
  add_column(collector, "dt",
             {cell(RuntimeValue::datetime(DateTime{*calendar::make_date(1969, 12, 31), Time{86399, 1999}})), null_cell(),
              cell(RuntimeValue::datetime(DateTime{*calendar::make_date(9999, 12, 31), Time{0, 0}}))});
  add_column(collector, "t", {cell(RuntimeValue::time(Time{3723, 4000})), null_cell(), null_cell()});
  add_column(collector, "n", {null_cell(), null_cell(), null_cell()});
  add_column(collector, "as_float", {cell(RuntimeValue::integer(1)), null_cell(), cell(RuntimeValue::integer(-2))},
             "float");
  add_column(collector, "as_str", {null_cell(), null_cell(), null_cell()}, "str");
  add_column(collector, "as_int32", {cell(RuntimeValue::integer(1)), null_cell(), null_cell()}, "int32");
  add_column(collector, "stamps",
             {cell(raw_stamp(1, TimeUnit::Nanosecond, "UTC")), null_cell(), cell(raw_stamp(-2, TimeUnit::Nanosecond, "UTC"))},
             "timestamp[ns, tz=UTC]");
  add_column(collector, "times", {cell(raw_time(5, TimeUnit::Microsecond)), null_cell(), null_cell()});
  add_column(collector, "dec", {cell(RuntimeValue::decimal("1.50")), null_cell(), cell(RuntimeValue::decimal("-2.25"))},
             "decimal128(10, 2)");
  add_column(collector, "lst",
             {cell(list({RuntimeValue::integer(1), RuntimeValue::null()})), null_cell(), cell(list({}))});
  add_column(collector, "st",
             {cell(structure({{"a", RuntimeValue::number(1.10000000000001)}, {"b", RuntimeValue::text("x")}})),
              null_cell(), null_cell()});
  add_column(collector, "big", {cell(RuntimeValue::integer(kBeyondFloat)), null_cell(), null_cell()});
  OutputCollectors collectors;
  // The target name keeps its spelling "Out" as the table's key.
  collectors.emplace("Out", std::move(collector));

  PyRef tables = export_and_read(collectors);
  ASSERT_TRUE(tables);
  PyRef ok = run_python(R"(
import datetime as dt, decimal
import pyarrow as pa
columns = [
    ("i", [-5, None, 7], None),
    ("f", [0.3, 0.333333333333, 2], None),
    ("s", ["caf\u00e9", "", None], None),
    ("b", [True, None, False], None),
    ("d", [dt.date(2024, 2, 29), dt.date(1, 1, 1), None], None),
    ("dt", [dt.datetime(1969, 12, 31, 23, 59, 59, 1), None, dt.datetime(9999, 12, 31)], None),
    ("t", [dt.time(1, 2, 3, 4), None, None], None),
    ("n", [None, None, None], None),
    ("as_float", [1, None, -2], pa.float64()),
    ("as_str", [None, None, None], pa.string()),
    ("as_int32", [1, None, None], pa.int32()),
    ("stamps", [1, None, -2], pa.timestamp("ns", tz="UTC")),
    ("times", [5, None, None], pa.time64("us")),
    ("dec", [decimal.Decimal("1.50"), None, decimal.Decimal("-2.25")], pa.decimal128(10, 2)),
    ("lst", [[1, None], None, []], None),
    ("st", [{"a": 1.1, "b": "x"}, None, None], None),
    ("big", [2**53 + 1, None, None], None),
]
arrays = [pa.array(items) if typ is None else pa.array(items, type=typ) for _, items, typ in columns]
schema = pa.schema([pa.field(name, array.type) for (name, _, _), array in zip(columns, arrays)])
expected = pa.Table.from_arrays(arrays, schema=schema)
actual = tables["Out"]
assert list(tables) == ["Out"], list(tables)
assert actual.schema.equals(expected.schema, check_metadata=True), (actual.schema, expected.schema)
for name in expected.column_names:
    assert actual[name].equals(expected[name]), (name, actual[name], expected[name])
assert actual.equals(expected, check_metadata=True)
result = True
)",
                        {{"tables", tables.get()}});
  // run_python returns an empty PyRef when any assertion in the check raises.
  EXPECT_TRUE(ok);
}

// An all-null column declared from a source takes that field's type and metadata. The source
// field's non-nullability is dropped here, because the cells are missing. Target b's source has no
// rows, but its int64 column is still declared. Target c is never declared and exports an empty
// table.
TEST(OutputTableExport, AllMissingColumnsKeepTheirSourceFieldType) {
  REQUIRE_PYARROW();
  Sources sources;
  ArrayLayout text = named(strings({"a", "b"}), "S");
  text.nullable = false;
  text.metadata = MetadataPairs{{"origin", "input"}};
  sources.add({text});
  sources.add({named(fixed<int64_t>("l", {}), "n")});  // no rows
  OutputCollectors collectors;
  for (const char* target : {"a", "b", "c"}) collectors[target].registry = sources.registry;
  const std::vector<std::string> none;
  const RenameMap no_renames;
  const std::unordered_set<std::string> no_exclusions;
  ASSERT_TRUE(declare_target_columns(collectors, "a", sources.view(0), none, none, no_renames, none, none, no_renames,
                                     no_exclusions)
                  .ok());
  ASSERT_TRUE(declare_target_columns(collectors, "b", sources.view(1), none, none, no_renames, none, none, no_renames,
                                     no_exclusions)
                  .ok());
  OutputCollector& a = collectors["a"];
  // Two null cells make S all-missing, so no value can suggest a type.
  a.column_cells["S"] = {null_cell(), null_cell()};
  a.row_count = 2;
  a.type_expectations["S"] = "int";  // the source field's type wins

  PyRef tables = export_and_read(collectors);
  ASSERT_TRUE(tables);
  EXPECT_TRUE(run_python(R"(
import pyarrow as pa
a = tables["a"]
assert a.schema.field("S").equals(pa.field("S", pa.string(), True, metadata={"origin": "input"}), check_metadata=True)
assert a["S"].to_pylist() == [None, None]
b = tables["b"]
assert b.schema.field("n") == pa.field("n", pa.int64(), True) and b.num_rows == 0
assert tables["c"].num_columns == 0 and tables["c"].num_rows == 0
assert sorted(tables) == ["a", "b", "c"]
result = True
)",
                         {{"tables", tables.get()}}));
}

// Nested source columns, gathered from the input arrays.
struct NestedSources : ::testing::Test {
  // Sources are numbered by the order in which SetUp adds them: 0 is the two-batch stream, 1 is
  // "elsewhere", 2 is "texts" and 3 is "s".
  Sources sources;
  OutputCollectors collectors;

  void SetUp() override {
    // Source 0: two batches of a list column (rows 0-5, then 6-7); source 1:
    // the same list type under another name; source 2: a list of texts;
    // source 3: a struct column that is not nullable.
    ArrayLayout first = named(list_of(fixed<int64_t>("l", {0, 1, 2, 3, 4, 5}), {0, 1, 2, 3, 4, 5, 6}), "l");
    first.metadata = MetadataPairs{{"k", "v"}};
    ArrayLayout second = named(list_of(fixed<int64_t>("l", {60, 61, 70}), {0, 2, 3}), "l");
    second.metadata = first.metadata;
    StreamLayout stream = stream_of({batch({first}), batch({second})});
    sources.add_stream(stream);
    ArrayLayout other = named(list_of(fixed<int64_t>("l", {100}), {0, 1}), "elsewhere");
    other.metadata = first.metadata;
    sources.add({other});
    sources.add({named(list_of(named(strings({"x"}), "item"), {0, 1}), "texts")});
    ArrayLayout strict = named(struct_of({named(fixed<int32_t>("i", {1, 2}), "a")}, 2), "s");
    strict.nullable = false;
    sources.add({strict});
    // The collector needs the same registry so that source cells can be resolved at export time.
    collectors["OUT"].registry = sources.registry;
  }

  // Appends a column and sets row_count to its length, as add_column does.
  void column(const std::string& name, std::vector<OutputCell> cells) {
    OutputCollector& out = collectors["OUT"];
    out.column_order.push_back(name);
    out.row_count = cells.size();
    out.column_cells[name] = std::move(cells);
  }

  // Refers to one row of one source without copying its value. The copy happens only at export.
  OutputCell at(uint64_t source, uint64_t row, uint64_t slot = 0) { return OutputCell{sources.cell(source, row, slot)}; }

  // Runs `check` (Python) with the exported table as `table`.
  void expect(const std::string& check) {
    // The table is borrowed from the dict under the exact key "OUT".
    PyRef tables = export_and_read(collectors);
    ASSERT_TRUE(tables);
    PyRef table = PyRef::borrow(PyDict_GetItemString(tables.get(), "OUT"));
    EXPECT_TRUE(run_python("import pyarrow as pa\n" + check + "\nresult = True\n", {{"table", table.get()}}));
  }

  // Expects the export to fail and returns its text, or an empty string after recording the
  // unexpected success.
  std::string error() {
    auto streams = export_output_tables(collectors);
    EXPECT_FALSE(streams.ok());
    return streams.ok() ? std::string() : streams.error();
  }
};

// The column takes the collector's name "g", not the source's "l", but keeps the source field's
// metadata. Null cells and a repeated row are allowed, and rows come out in cell order.
TEST_F(NestedSources, CellsOfOneBatchFollowTheCellOrderWithNulls) {
  REQUIRE_PYARROW();
  column("g", {at(0, 5), null_cell(), at(0, 2), at(0, 5)});
  expect(R"(
assert table["g"].to_pylist() == [[5], None, [2], [5]], table["g"].to_pylist()
field = table.schema.field("g")
assert field.name == "g" and field.nullable and field.metadata == {b"k": b"v"}
assert field.type == pa.list_(pa.int64())
)");
}

// Gathering spans both batches of source 0 and also source 1, whose field has a different name but
// the same type and metadata.
TEST_F(NestedSources, CellsOfTwoBatchesAndTwoSourcesGatherIntoOneColumn) {
  REQUIRE_PYARROW();
  column("g", {at(0, 7), at(0, 1), at(1, 0), at(0, 6)});
  expect(R"(
assert table["g"].to_pylist() == [[70], [1], [100], [60, 61]], table["g"].to_pylist()
)");
}

TEST_F(NestedSources, ANonNullableSourceStaysNonNullableWithoutMissingCells) {
  REQUIRE_PYARROW();
  // No cell is null here, so the non-nullable struct field stays non-nullable.
  column("s", {at(3, 1), at(3, 0)});
  expect(R"(
assert table["s"].to_pylist() == [{"a": 2}, {"a": 1}]
assert table.schema.field("s") == pa.field("s", pa.struct([pa.field("a", pa.int32())]), nullable=False)
)");
}

// "TEXTS" has no cell to take a type from. It is matched to source 2's "texts" regardless of case,
// which gives it a list-of-strings type.
TEST_F(NestedSources, AnAllMissingColumnTakesTheNestedTypeOfItsSourceName) {
  REQUIRE_PYARROW();
  column("TEXTS", {null_cell(), null_cell()});
  expect(R"(
assert table.schema.field("TEXTS") == pa.field("TEXTS", pa.list_(pa.string()), True)
assert table["TEXTS"].to_pylist() == [None, None]
)");
}

TEST_F(NestedSources, IncompatibleFieldsAndMixedValuesAreRefused) {
  REQUIRE_PYARROW();
  column("g", {at(0, 0), at(2, 0)});
  const std::string incompatible = error();
  // rfind at position 0 checks a prefix, because the message goes on to describe both fields in
  // full.
  EXPECT_EQ(incompatible.rfind("output column 'g' combines incompatible source-backed fields Field { name: \"l\"", 0), 0u)
      << incompatible;
  EXPECT_NE(incompatible.find(" and Field { name: \"texts\""), std::string::npos) << incompatible;
  // A fresh collector, so the second check does not see column g.
  collectors["OUT"] = OutputCollector{};
  collectors["OUT"].registry = sources.registry;
  // Owned scalars and source cells cannot share a column, even when the owned value comes first.
  column("m", {cell(RuntimeValue::integer(1)), at(0, 0)});
  EXPECT_EQ(error(), "output column 'm' mixes source-backed and owned scalar values");
}

// Once the registry is reset and the cursors are cleared, a source cell has nothing to resolve
// against, and the export fails with the cell's coordinates.
TEST_F(NestedSources, CellsOutliveNothingOnceTheRegistryIsGone) {
  REQUIRE_PYARROW();
  column("g", {at(0, 0)});
  collectors["OUT"].registry.reset();
  sources.registry.reset();
  sources.cursors.clear();
  EXPECT_EQ(error(), "nested source cell access is unsupported for registry lookup (source_id=SourceId(0), row=0, slot=0)");
}

struct ErrorCase {
  const char* label;
  std::vector<OutputCell> cells;
  const char* type_text;
  std::string error;
  // Set for messages that end with text from Python or pyarrow. Only the part up to that text is
  // compared.
  bool prefix_only = false;
};

class OutputColumnErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OutputColumnErrors, EndTheExportWithTheirText) {
  REQUIRE_PYARROW();
  OutputCollector collector;
  add_column(collector, "c", GetParam().cells, GetParam().type_text);
  OutputCollectors collectors;
  collectors.emplace("OUT", std::move(collector));
  std::string error;
  PyRef tables = export_and_read(collectors, &error);
  // Any failing column ends the whole export, so no tables come back.
  ASSERT_FALSE(tables);
  if (GetParam().prefix_only) {
    EXPECT_EQ(error.substr(0, GetParam().error.size()), GetParam().error) << error;
  } else {
    EXPECT_EQ(error, GetParam().error);
  }
}

// Type texts are checked for their unit and spelling, and type aliases are case-sensitive. Raw
// temporal values need a matching temporal type text. Values are checked against the type they are
// built under. An integer beyond 2^53 cannot join a float column.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputColumnErrors,
    ::testing::Values(
        ErrorCase{"bad_time64_unit", {null_cell()}, "time64[ms]", "unsupported time64 unit in 'time64[ms]'"},
        ErrorCase{"number_under_temporal_text", {null_cell(), cell(RuntimeValue::number(1))}, "time64[us]",
                  "output column 'c' does not match its temporal type expectation"},
        ErrorCase{"raw_unit_differs_from_text", {cell(raw_stamp(1, TimeUnit::Millisecond))}, "timestamp[us]",
                  "output column 'c' contains incompatible temporal values: expected Timestamp { unit: Microsecond, "
                  "timezone: None }, got Timestamp { unit: Millisecond, timezone: None }"},
        ErrorCase{"raw_zones_differ",
                  {cell(raw_stamp(1, TimeUnit::Second, "A")), cell(raw_stamp(1, TimeUnit::Second, "B"))}, nullptr,
                  "output column 'c' contains incompatible temporal values: expected Timestamp { unit: Second, "
                  "timezone: Some(\"A\") }, got Timestamp { unit: Second, timezone: Some(\"B\") }"},
        ErrorCase{"raw_time_with_int_text", {cell(raw_time(1, TimeUnit::Microsecond))}, "int",
                  "raw temporal output column 'c' has non-temporal type expectation 'int'"},
        ErrorCase{"raw_time_with_dynamic_text", {cell(raw_time(1, TimeUnit::Microsecond))}, "dynamic",
                  "raw temporal output column 'c' has non-temporal type expectation 'dynamic'"},
        ErrorCase{"raw_time_in_seconds", {cell(raw_time(1, TimeUnit::Second))}, nullptr,
                  "failed to construct time64 type: ValueError: ", true},
        ErrorCase{"unknown_alias", {null_cell()}, "no such type", "failed to resolve Arrow type alias 'no such type': ", true},
        ErrorCase{"keyword_is_case_sensitive", {cell(RuntimeValue::integer(1))}, "Int",
                  "failed to resolve Arrow type alias 'Int': ", true},
        ErrorCase{"decimal_precision_refused", {null_cell()}, "decimal128(0, 2)",
                  "failed to construct Arrow type 'decimal128(0, 2)': ", true},
        ErrorCase{"value_does_not_fit_type", {cell(RuntimeValue::text("a"))}, "int",
                  "failed to build typed Arrow array for 'c': ", true},
        ErrorCase{"inexact_integer_among_floats", {cell(RuntimeValue::integer(kBeyondFloat)), cell(RuntimeValue::number(0.5))},
                  nullptr, "failed to build Arrow array for 'c': ArrowInvalid: ", true},
        ErrorCase{"raw_value_inside_list", {cell(list({raw_time(1, TimeUnit::Microsecond)}))}, nullptr,
                  "raw time cannot be converted to a Python object without losing its Arrow type"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// A name in column_order without an entry in column_cells is reported by name and is not taken as
// an empty column.
TEST(OutputTableExport, AListedColumnWithoutCellsIsReported) {
  REQUIRE_PYARROW();
  OutputCollector collector;
  collector.column_order.push_back("ghost");
  OutputCollectors collectors;
  collectors.emplace("OUT", std::move(collector));
  auto streams = export_output_tables(collectors);
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error(), "missing collected output values for 'ghost'");
}

// A None entry in sys.modules makes `import pyarrow` raise ModuleNotFoundError. This test needs no
// real pyarrow and so skips the REQUIRE_PYARROW check.
TEST(OutputTableExport, AHostWithoutPyarrowGetsTheImportFailure) {
  PyRef sys_modules = PyRef::borrow(PyImport_GetModuleDict());
  PyRef saved = PyRef::borrow(PyDict_GetItemString(sys_modules.get(), "pyarrow"));
  PyDict_SetItemString(sys_modules.get(), "pyarrow", Py_None);
  auto streams = export_output_tables(OutputCollectors{});
  // sys.modules is restored before any assertion, so a failure here cannot leave pyarrow blocked
  // for later tests.
  if (saved) {
    PyDict_SetItemString(sys_modules.get(), "pyarrow", saved.get());
  } else {
    PyDict_DelItemString(sys_modules.get(), "pyarrow");
  }
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error(), "failed to import pyarrow: ModuleNotFoundError: import of pyarrow halted; None in sys.modules");
  EXPECT_FALSE(PyErr_Occurred());
}

// The interrupt is raised as Python's handler would raise it, while the export is running. The
// export then returns a failure without leaving a pending Python error. The guard reports the
// interruption, and its kept raise is what leaves KeyboardInterrupt set.
TEST(OutputTableExport, AnInterruptDuringTheExportEndsItWithTheInterrupt) {
  REQUIRE_PYARROW();
  // SIGUSR1 stands for Ctrl-C here: its handler raises KeyboardInterrupt.
  run_python("import signal\nresult = signal.signal(signal.SIGUSR1, signal.default_int_handler)");
  OutputCollector collector;
  add_column(collector, "x", {cell(RuntimeValue::number(1.5)), cell(RuntimeValue::number(2.5))});
  OutputCollectors collectors;
  collectors.emplace("OUT", std::move(collector));
  {
    CallInterruption call;
    ASSERT_EQ(PyErr_SetInterruptEx(SIGUSR1), 0);
    auto streams = export_output_tables(collectors);
    // Not a success, and not an error to report: the call raises the interrupt.
    EXPECT_FALSE(streams.ok());
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_TRUE(call.interrupted());
    ASSERT_TRUE(call.raise_kept());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
    // The KeyboardInterrupt is cleared so that later tests start with no pending Python error.
    PyErr_Clear();
  }
  // SIGUSR1 is reset to its default, so later signals are no longer turned into KeyboardInterrupt.
  run_python("import signal\nresult = signal.signal(signal.SIGUSR1, signal.SIG_DFL)");
}

// With no targets, the export still succeeds and returns an empty dict.
TEST(OutputTableExport, NoTargetsGiveAnEmptyDict) {
  REQUIRE_PYARROW();
  auto streams = export_output_tables(OutputCollectors{});
  ASSERT_TRUE(streams.ok());
  EXPECT_EQ(PyDict_Size(streams->get()), 0);
}

}  // namespace
}  // namespace tarnvel
