// Output columns filled as rows arrive: typed buffers while the values
// allow, generic cells once one does not fit. Random columns of every kind
// are appended to two collectors, one with typed columns and one that keeps
// every column in generic cells; both are exported, and the tables (schema,
// types, values) or the export errors must be the same.
#include <Python.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "calendar/civil_date.h"
#include "output/column_append.h"
#include "output/output_column.h"
#include "output/row_collection.h"
#include "output/table_export.h"
#include "output_test_sources.h"
#include "output_test_support.h"
#include "pyref/python_text.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;

// What one appended cell is.
struct Cell {
  // Value goes through append_scalar or a typed append, Missing through append_missing, Skipped
  // appends nothing so that end_row has to fill the row, and Source names a row of a registered
  // source.
  enum class Kind { Value, Missing, Skipped, Source } kind = Kind::Value;
  RuntimeValue value;
  // The source, slot and row matter only for Kind::Source. The defaults point at slot 0 of source
  // 0, the list column, which the nested cells rely on.
  uint64_t source = 0;
  uint64_t source_slot = 0;
  uint64_t source_row = 0;
};

// The kinds a random column draws its values from.
enum class Profile {
  // Nested, SourceScalars and AllMissing produce no values of their own; column() builds their
  // cells directly.
  Integers, Unsigned, Numbers, Texts, Bools, Stamps, Times, Dates, Decimals, Lists, Nested, SourceScalars,
  AllMissing, Anything,
  // Integers and floats in one column, with float cells of the source.
  MixedNumbers,
};
constexpr Profile kProfiles[] = {Profile::Integers, Profile::Unsigned, Profile::Numbers, Profile::Texts,
                                 Profile::Bools,    Profile::Stamps,   Profile::Times,   Profile::Dates,
                                 Profile::Decimals, Profile::Lists,    Profile::Nested,  Profile::SourceScalars,
                                 Profile::AllMissing, Profile::Anything,
                                 // twice as likely as the others
                                 Profile::MixedNumbers, Profile::MixedNumbers};
// The source column of floats (slot 1 of source 1).
constexpr uint64_t kFloatSlot = 1;

// Three entries in eleven leave a column without a type expectation; the others ask the export for
// the named type.
const char* const kTypeTexts[] = {nullptr, nullptr, nullptr, "int", "float", "str", "bool", "dynamic",
                                  "timestamp[us]", "time64[us]", "timestamp[ns, tz=UTC]"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  // Uniform over [0, n - 1]; n must be positive.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  // True with probability p, so chance(0.0) is always false.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  RuntimeValue value_of(Profile profile) {
    switch (profile) {
      case Profile::Integers: {
        // The int64 extremes and 2^53 + 1 cannot be held exactly by a double, so they test how
        // integer columns treat values a float form cannot take.
        static const int64_t kEdges[] = {0, -1, 7, std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min(), (int64_t{1} << 53) + 1};
        if (chance(0.3)) return RuntimeValue::integer(kEdges[below(6)]);
        return RuntimeValue::integer(static_cast<int64_t>(below(2000)) - 1000);
      }
      case Profile::Unsigned:
        // 2^63 plus 0 to 4 lies above every int64, mixed in with signed integers and small
        // unsigned ones.
        if (chance(0.3)) return RuntimeValue::unsigned_int((uint64_t{1} << 63) + below(5));
        if (chance(0.2)) return RuntimeValue::integer(static_cast<int64_t>(below(50)));
        return RuntimeValue::unsigned_int(below(1000));
      case Profile::Numbers: {
        // NaN, infinity and -0.0 test that special values and sign bits come through the export
        // unchanged.
        static const double kEdges[] = {0.1 + 0.2, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                                        1e300, 123456.789012345678, 2.5, -1e-9};
        if (chance(0.4)) return RuntimeValue::number(kEdges[below(8)]);
        return RuntimeValue::number(static_cast<double>(below(100000)) / 7.0 - 5000.0);
      }
      case Profile::Texts: {
        static const char* const kTexts[] = {"", "a", "héllo", "text with spaces", "\xff\xfe", "日本"};
        // Each text gets zero to two 'x' appended, so equal base texts still vary in length.
        return RuntimeValue::text(kTexts[below(6)] + std::string(below(3), 'x'));
      }
      case Profile::Bools:
        return RuntimeValue::boolean(chance(0.5));
      case Profile::Stamps: {
        static const TimeUnit kUnits[] = {TimeUnit::Microsecond, TimeUnit::Microsecond, TimeUnit::Nanosecond};
        // The zone is set only 15% of the time, and the microsecond unit comes up twice as often
        // as the nanosecond one. Mixing them within a column changes its form, as the demotion
        // cases show.
        const std::optional<std::string> zone = chance(0.85) ? std::optional<std::string>() : std::string("UTC");
        return raw_stamp(static_cast<int64_t>(below(1'000'000'000)) * 1000, kUnits[below(3)], zone);
      }
      case Profile::Times:
        // The count is below 86,400,000,000 in the chosen unit, which is one day in microseconds.
        return raw_time(static_cast<int64_t>(below(86'400'000)) * 1000, chance(0.9) ? TimeUnit::Microsecond
                                                                                    : TimeUnit::Nanosecond);
      case Profile::Dates: {
        // Now and then the first or last day of the years Python's date
        // holds, or a day just beyond them.
        if (chance(0.02)) {
          const int64_t kEdges[][3] = {{1, 1, 1}, {9999, 12, 31}, {10000, 1, 1}, {0, 12, 31}};
          const int64_t* edge = kEdges[below(4)];
          return RuntimeValue::date(*calendar::make_date(edge[0], edge[1], edge[2]));
        }
        // Otherwise the first of a month between 1900 and 2099.
        return RuntimeValue::date(*calendar::make_date(1900 + static_cast<int64_t>(below(200)), 1 + below(12), 1));
      }
      case Profile::Decimals:
        return RuntimeValue::decimal(std::to_string(below(1000)) + ".25");
      case Profile::Lists:
        return list({RuntimeValue::integer(static_cast<int64_t>(below(9)))});
      case Profile::Nested:
      case Profile::SourceScalars:
      case Profile::AllMissing:
        return RuntimeValue::null();
      case Profile::Anything:
        // Draws only from the first ten profiles, so Anything never recurses into itself and never
        // yields lists, source cells or mixed numbers.
        return value_of(kProfiles[below(10)]);
      case Profile::MixedNumbers: {
        // Integers at 2^53 fit a double exactly, one beyond does not.
        constexpr int64_t kLimit = int64_t{1} << 53;
        // These stay within ±2^53, so a double holds them exactly and they can share a column with
        // floats. kBeyond holds values that cannot.
        static const int64_t kIntegers[] = {0, 1, -1, 3, kLimit, -kLimit, kLimit - 1, 1 - kLimit};
        static const int64_t kBeyond[] = {kLimit + 1, -kLimit - 1, std::numeric_limits<int64_t>::min(),
                                          std::numeric_limits<int64_t>::max()};
        // The last literal is one above 2^53; as a double it rounds to 2^53, so it is a float that
        // equals an integer from kIntegers.
        static const double kNumbers[] = {-0.0, std::nan(""), 0.5, 0.1 + 0.2, 3.0, 1e300,
                                          -std::numeric_limits<double>::infinity(), 9007199254740993.0};
        // The checks chain: 2% of values lie beyond 2^53 and 1% are unsigned (both force cells),
        // then 40% of the rest are signed integers and 40% of what remains are edge floats.
        if (chance(0.02)) return RuntimeValue::integer(kBeyond[below(4)]);
        if (chance(0.01)) return RuntimeValue::unsigned_int(below(10));
        if (chance(0.4)) return RuntimeValue::integer(chance(0.5) ? kIntegers[below(8)]
                                                                  : static_cast<int64_t>(below(200)) - 100);
        if (chance(0.4)) return RuntimeValue::number(kNumbers[below(8)]);
        return RuntimeValue::number(static_cast<double>(below(100000)) / 7.0 - 5000.0);
      }
    }
    return RuntimeValue::null();
  }

  // Builds one column's cells row by row, using the profile up to `switch_at` and `other` after
  // it.
  std::vector<Cell> column(size_t rows, Profile profile) {
    std::vector<Cell> cells;
    // Source columns are often read whole, the way a step passes them on.
    const bool whole = profile == Profile::SourceScalars && chance(0.6);
    // Whole-source columns and 30% of the others have no missing cells; the rest miss about 20% or
    // 80%.
    const double missing = whole || chance(0.3) ? 0.0 : chance(0.5) ? 0.2 : 0.8;
    // Some columns switch to another kind part-way, which demotes them.
    const size_t switch_at = !whole && chance(0.25) ? below(rows + 1) : rows;
    const Profile other = kProfiles[below(std::size(kProfiles))];
    // Scalar source cells: one column of source 1, mostly in row order
    // (its input arrays are then passed on), sometimes jumping.
    const uint64_t scalar_slot = below(5);
    // Rows are counted modulo 12 over the two six-row batches. Starting at 2, for example, the
    // column reads 2, 3, ..., 11, then wraps to 0.
    uint64_t next_row = below(3);
    // Mixed numbers: some columns take float cells of the source in
    // stretches (runs across its two input arrays), between own values.
    const double float_cells = profile == Profile::MixedNumbers && chance(0.6) ? 0.7 : 0.0;
    for (size_t row = 0; row < rows; ++row) {
      const Profile now = row < switch_at ? profile : other;
      Cell cell;
      // Checked before the missing test, so float source cells appear even in columns with many
      // missing values; for other profiles `float_cells` is 0 and the chance never holds.
      if (now == Profile::MixedNumbers && chance(float_cells)) {
        cell.kind = Cell::Kind::Source;
        cell.source = 1;
        cell.source_slot = kFloatSlot;
        cell.source_row = chance(0.9) ? next_row++ % 12 : below(12);
      } else if (now == Profile::AllMissing || chance(missing)) {
        // Half of the missing cells are appended as missing, a quarter are skipped, and a quarter
        // are Value cells holding a default-constructed RuntimeValue.
        cell.kind = chance(0.5) ? Cell::Kind::Missing : chance(0.5) ? Cell::Kind::Skipped : Cell::Kind::Value;
      } else if (now == Profile::Nested) {
        cell.kind = Cell::Kind::Source;
        // A nested cell reads one of rows 0 to 5 of slot 0 of source 0, the list column.
        cell.source_row = below(6);
      } else if (now == Profile::SourceScalars) {
        cell.kind = Cell::Kind::Source;
        cell.source = 1;
        cell.source_slot = scalar_slot;
        cell.source_row = whole || chance(0.9) ? next_row++ % 12 : below(12);
      } else {
        cell.value = value_of(now);
      }
      cells.push_back(std::move(cell));
    }
    return cells;
  }

 private:
  std::mt19937 random_;
};

// Appends a cell through the API, with a typed variant where one fits.
void append(OutputCollector& collector, size_t column, const Cell& cell, Sources& sources, bool typed_calls) {
  // Skipped, missing and source cells take the same call on either road; only Value cells can take
  // a typed append.
  switch (cell.kind) {
    case Cell::Kind::Missing:
      append_missing(collector, column);
      return;
    case Cell::Kind::Skipped:
      // Nothing is appended, and end_row fills the row, as the EndRow test below shows for a
      // column left out.
      return;
    case Cell::Kind::Source:
      append_source(collector, column, SourceId{cell.source}, cell.source_slot, cell.source_row);
      return;
    case Cell::Kind::Value:
      break;
  }
  const RuntimeValue& value = cell.value;
  // Only integers, numbers, texts and bools have typed appends; every other kind, and every value
  // when typed_calls is false, goes through append_scalar.
  if (typed_calls) {
    switch (value.kind()) {
      case ValueKind::Integer: append_integer(collector, column, value.as_integer()); return;
      case ValueKind::Number: append_number(collector, column, value.as_number()); return;
      case ValueKind::Text: append_text(collector, column, value.as_text()); return;
      case ValueKind::Bool: append_bool(collector, column, value.as_bool()); return;
      default: break;
    }
  }
  append_scalar(collector, column, value);
}

// Both exports as Python: (error text or None, {target: (schema, [column values as repr])}).
std::string describe(OutputCollectors&& collectors) {
  // The collectors are consumed. On success the result holds a Python mapping from target name to
  // a stream capsule, which the script below reads.
  auto streams = export_output_tables(std::move(collectors));
  // No Python error may be left set, whether the export succeeded or failed.
  EXPECT_FALSE(PyErr_Occurred());
  // An export error becomes the description itself, so the typed and generic roads must fail with
  // the same text when they fail.
  if (!streams.ok()) return "error: " + streams.error();
  PyRef globals = PyRef::steal(PyDict_New());
  // Without __builtins__ in the globals, the script's import statement could not run.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "streams", streams->get());
  // Targets are sorted so both sides print in the same order. validate(full=True) checks the
  // buffers themselves. The schema, its metadata, each field's metadata and each column's values
  // are printed as reprs, which also tell -0.0 from 0.0.
  PyRef done = PyRef::steal(PyRun_String(R"(
import pyarrow as pa
parts = []
for name in sorted(streams):
    table = pa.RecordBatchReader._import_from_c_capsule(streams[name]).read_all()
    table.validate(full=True)
    parts.append(name + ": " + repr(table.schema) + " metadata=" + repr(table.schema.metadata))
    for field in table.schema:
        parts.append(repr(field.metadata))
    for column in table.columns:
        parts.append(repr(column.to_pylist()))
result = "\n".join(parts)
)",
                                         Py_file_input, globals.get(), globals.get()));
  if (!done) return "python failure: " + take_python_error_text();
  // PyDict_GetItemString returns a borrowed reference, hence borrow rather than steal.
  PyRef text = PyRef::borrow(PyDict_GetItemString(globals.get(), "result"));
  auto utf8 = py_str_to_utf8(text.get());
  return utf8.ok() ? utf8.value() : "unreadable";
}

struct Fixture {
  Sources sources;
  Fixture() {
    // Source 0: a list column; the nested cells refer to its six rows.
    ArrayLayout lists = named(list_of(fixed<int64_t>("l", {0, 1, 2, 3, 4, 5}), {0, 1, 2, 3, 4, 5, 6}), "nested");
    // The metadata on the list column lets the comparison cover metadata carried over from a
    // source field.
    lists.metadata = MetadataPairs{{"k", "v"}};
    sources.add({lists});
    // Source 1: scalar columns of each type read straight from the input,
    // in two batches of six rows, the second a window at offset 1.
    const auto columns = [](int64_t base) {
      return std::vector<ArrayLayout>{
          named(fixed<int64_t>("l", {base, std::nullopt, -3, int64_t{1} << 62, 5, 6, 7}), "si"),
          named(fixed<double>("g", {0.1 + 0.2, std::nullopt, -0.0, 1e300, 1.0 / 3, 2.5, std::nan("")}), "sf"),
          named(strings({"a", std::nullopt, "", "h\xc3\xa9llo", "x", "y", "z"}), "ss"),
          named(bools({true, std::nullopt, false, true, false, std::nullopt, true}), "sb"),
          named(fixed<int64_t>("tsu:UTC", {base, std::nullopt, -base, 7, 8, 9, 10}), "sts"),
      };
    };
    std::vector<ArrayLayout> first, window;
    for (ArrayLayout& column : columns(1)) first.push_back(sliced(std::move(column), 0, 6));
    for (ArrayLayout& column : columns(10)) window.push_back(sliced(std::move(column), 1, 6));
    sources.add_stream(stream_of({batch(first), batch(window)}));
  }
};

TEST(OutputColumnBuilders, RandomColumnsGiveTheTablesOfGenericCells) {
  REQUIRE_PYARROW();
  Fixture fixture;
  // These counters make sure typed forms, passed-on source runs and mixed integer/float columns
  // each occurred often enough for the comparison to mean something.
  size_t typed_exports = 0;
  size_t passed_on = 0;
  size_t mixed = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Generator random(seed);
    OutputCollectors typed, generic;
    const size_t targets = 1 + random.below(3);
    for (size_t t = 0; t < targets; ++t) {
      const std::string target = "T" + std::to_string(t);
      // 15% of the targets get no rows, and such targets may also have no columns; targets with
      // rows have one to five columns.
      const size_t rows = random.chance(0.15) ? 0 : random.below(40);
      const size_t columns = random.below(5) + (rows == 0 ? 0 : 1);
      OutputCollector base;
      base.registry = fixture.sources.registry;
      std::vector<std::vector<Cell>> data;
      for (size_t c = 0; c < columns; ++c) {
        const std::string name = c == 0 && random.chance(0.2) ? "nested" : "c" + std::to_string(c);
        base.column_order.push_back(name);
        base.column_cells.emplace(name, OutputColumn{});
        // The `if` skips the null entries, leaving those columns without an expected type.
        if (const char* text = kTypeTexts[random.below(std::size(kTypeTexts))]) base.type_expectations[name] = text;
        data.push_back(random.column(rows, kProfiles[random.below(std::size(kProfiles))]));
      }
      // The fixed column set is part of `base`, so both collectors start as identical copies; only
      // the generic one is then switched to cells.
      base.columns_fixed = true;
      OutputCollector& a = typed.emplace(target, base).first->second;
      OutputCollector& b = generic.emplace(target, base).first->second;
      b.generic_columns = true;
      const bool typed_calls = random.chance(0.5);
      for (size_t row = 0; row < rows; ++row) {
        for (size_t c = 0; c < columns; ++c) {
          append(a, c, data[c][row], fixture.sources, typed_calls);
          // The generic collector always gets append_scalar, so any difference in the tables comes
          // from the typed columns and typed calls of `a`.
          append(b, c, data[c][row], fixture.sources, false);
        }
        ASSERT_TRUE(end_row(a).ok());
        ASSERT_TRUE(end_row(b).ok());
      }
      for (size_t c = 0; c < columns; ++c) {
        if (rows > 0) {
          // Once it has rows, every column of the generic collector must hold cells, or the
          // comparison would be between two typed roads.
          ASSERT_TRUE(b.column_cells.at(base.column_order[c]).generic());
        }
        const OutputColumn& column = a.column_cells.at(base.column_order[c]);
        if (!column.generic()) ++typed_exports;
        if (column.form() == ColumnForm::SourceRun) ++passed_on;
        if (column.has_integer_rows()) ++mixed;
      }
    }
    // Both collectors are moved into describe and cannot be used afterwards.
    const std::string expected = describe(std::move(generic));
    const std::string actual = describe(std::move(typed));
    EXPECT_EQ(actual, expected) << "seed " << seed;
    // Stops at the first differing seed, to keep the output to one failure.
    if (actual != expected) break;
  }
  // The comparison is only worth something when typed columns took part.
  EXPECT_GT(typed_exports, 200u);
  EXPECT_GT(passed_on, 20u);
  EXPECT_GT(mixed, 30u);
}

// A column keeps its buffers while the values fit and turns into cells,
// rebuilt exactly, at the first that does not.
struct DemotionCase {
  const char* label;
  std::vector<RuntimeValue> values;
  ColumnForm form;  // after every value
};

class OutputColumnForms : public ::testing::TestWithParam<DemotionCase> {};

// Appends the case's values to a fresh column, then checks its final form and that iterating over
// it gives back each value with the same kind and bits.
TEST_P(OutputColumnForms, FollowTheValues) {
  // Through append, and through the typed appends where the value has one.
  for (const bool typed_calls : {false, true}) {
    OutputColumn column;
    for (const RuntimeValue& value : GetParam().values) {
      // Only integers, numbers, bools and nulls have typed calls here; texts, stamps and dates
      // always go through append.
      if (typed_calls && value.kind() == ValueKind::Integer) {
        column.append_integer(value.as_integer());
      } else if (typed_calls && value.kind() == ValueKind::Number) {
        column.append_number(value.as_number());
      } else if (typed_calls && value.kind() == ValueKind::Bool) {
        column.append_bool(value.as_bool());
      } else if (typed_calls && value.is_null()) {
        column.append_null();
      } else {
        column.append(value);
      }
    }
    EXPECT_EQ(column.form(), GetParam().form) << "typed calls " << typed_calls;
    ASSERT_EQ(column.size(), GetParam().values.size());
    size_t row = 0;
    for (const OutputCell& cell : column) {
      // Kinds and bits: an integer row stays one, -0.0 stays negative.
      const RuntimeValue& value = std::get<RuntimeValue>(cell.value);
      const RuntimeValue& expected = GetParam().values[row];
      // Kinds are compared too, since == alone might accept the integer 3 as the number 3.0.
      EXPECT_TRUE(value.kind() == expected.kind() && value == expected) << "row " << row << ", typed " << typed_calls;
      if (value.kind() == ValueKind::Number && expected.kind() == ValueKind::Number) {
        // -0.0 == 0.0 holds, so only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(value.as_number()), std::signbit(expected.as_number())) << "row " << row;
      }
      ++row;
    }
  }
}

// For example, in "integer_beyond_two_to_53_then_number" the integer 2^53 + 1 first gives an
// Integer column; 0.5 would need the Number form, which cannot hold that integer exactly, so the
// column ends as Generic.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputColumnForms,
    ::testing::Values(
        DemotionCase{"nulls_only", {RuntimeValue::null(), RuntimeValue::null()}, ColumnForm::Undecided},
        DemotionCase{"integers", {RuntimeValue::null(), RuntimeValue::integer(3), RuntimeValue::integer(-4)},
                     ColumnForm::Integer},
        // Integers that fit doubles and floats share the Number form;
        // anything else among floats makes cells.
        DemotionCase{"integer_then_number", {RuntimeValue::integer(3), RuntimeValue::number(0.5)}, ColumnForm::Number},
        DemotionCase{"number_then_integers",
                     {RuntimeValue::number(-0.0), RuntimeValue::null(), RuntimeValue::integer(0),
                      RuntimeValue::integer(int64_t{1} << 53), RuntimeValue::integer(-(int64_t{1} << 53)),
                      RuntimeValue::number(0.5), RuntimeValue::null(), RuntimeValue::integer(-7)},
                     ColumnForm::Number},
        DemotionCase{"missing_integers_then_number",
                     {RuntimeValue::null(), RuntimeValue::integer(-1), RuntimeValue::null(), RuntimeValue::integer(2),
                      RuntimeValue::integer(3), RuntimeValue::integer(4), RuntimeValue::integer(5),
                      RuntimeValue::integer(6), RuntimeValue::integer(7), RuntimeValue::integer(8),
                      RuntimeValue::number(2.5), RuntimeValue::integer(9)},
                     ColumnForm::Number},
        DemotionCase{"integer_beyond_two_to_53_then_number",
                     {RuntimeValue::integer((int64_t{1} << 53) + 1), RuntimeValue::number(0.5)}, ColumnForm::Generic},
        DemotionCase{"number_then_integer_beyond_two_to_53",
                     {RuntimeValue::number(0.5), RuntimeValue::integer(-(int64_t{1} << 53) - 1)}, ColumnForm::Generic},
        DemotionCase{"number_then_lowest_integer",
                     {RuntimeValue::number(0.5), RuntimeValue::integer(std::numeric_limits<int64_t>::min())},
                     ColumnForm::Generic},
        DemotionCase{"mixed_then_unsigned",
                     {RuntimeValue::integer(1), RuntimeValue::number(0.5), RuntimeValue::unsigned_int(2)},
                     ColumnForm::Generic},
        DemotionCase{"mixed_then_text",
                     {RuntimeValue::number(0.5), RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::text("a")},
                     ColumnForm::Generic},
        DemotionCase{"number_then_text", {RuntimeValue::number(1.5), RuntimeValue::null(), RuntimeValue::text("a")},
                     ColumnForm::Generic},
        DemotionCase{"texts", {RuntimeValue::text("a"), RuntimeValue::null(), RuntimeValue::text("")}, ColumnForm::Text},
        DemotionCase{"invalid_utf8", {RuntimeValue::text("a"), RuntimeValue::text("\xc3")}, ColumnForm::Generic},
        DemotionCase{"unsigned_beyond_int64", {RuntimeValue::integer(1), RuntimeValue::unsigned_int(uint64_t{1} << 63)},
                     ColumnForm::Generic},
        DemotionCase{"bools", {RuntimeValue::null(), RuntimeValue::boolean(true), RuntimeValue::boolean(false)},
                     ColumnForm::Bool},
        DemotionCase{"stamps_of_one_unit",
                     {raw_stamp(5, TimeUnit::Microsecond, "UTC"), RuntimeValue::null(), raw_stamp(-5, TimeUnit::Microsecond, "UTC")},
                     ColumnForm::RawTimestamp},
        DemotionCase{"stamps_of_two_zones",
                     {raw_stamp(5, TimeUnit::Microsecond, "UTC"), raw_stamp(5, TimeUnit::Microsecond)},
                     ColumnForm::Generic},
        DemotionCase{"times_of_two_units", {raw_time(5, TimeUnit::Microsecond), raw_time(5, TimeUnit::Nanosecond)},
                     ColumnForm::Generic},
        DemotionCase{"dates", {RuntimeValue::null(), RuntimeValue::date(Date{700000})}, ColumnForm::Date},
        // Past 9999-12-31 the export needs Python's date, which refuses it.
        DemotionCase{"a_date_after_9999",
                     {RuntimeValue::date(Date{700000}), RuntimeValue::date(Date{calendar::kLastPythonDay + 1})},
                     ColumnForm::Generic},
        DemotionCase{"a_date_before_year_1", {RuntimeValue::date(Date{0})}, ColumnForm::Generic},
        DemotionCase{"dates_and_numbers", {RuntimeValue::date(Date{700000}), RuntimeValue::number(2.5)},
                     ColumnForm::Generic}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OutputColumnAppend, EndRowFillsSkippedColumnsAndRefusesTwoValuesInARow) {
  OutputCollector collector;
  for (const char* name : {"a", "b"}) {
    collector.column_order.push_back(name);
    collector.column_cells.emplace(name, OutputColumn{});
  }
  // Only column a gets a value; end_row gives b a missing row, as its null count of 1 shows.
  append_integer(collector, 0, 1);
  ASSERT_TRUE(end_row(collector).ok());
  EXPECT_EQ(collector.row_count, 1u);
  EXPECT_EQ(collector.column_cells.at("b").size(), 1u);
  EXPECT_EQ(collector.column_cells.at("b").null_count(), 1u);

  // Two values in column a before one end_row leave it with 3 values for 2 rows, and end_row
  // reports this.
  append_integer(collector, 0, 2);
  append_integer(collector, 0, 3);
  const Status twice = end_row(collector);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "output column 'a' got 3 values for 2 rows");

  OutputCollector other;
  // `other` has no columns at all. The append of index 4 is not refused on the spot; end_row
  // reports it.
  append_text(other, 4, "x");
  const Status out_of_range = end_row(other);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error(), "output column index out of range: 4");
}

TEST(OutputColumnAppend, SourceCellsAreReadAsTheRowViewReadsThem) {
  REQUIRE_PYARROW();
  Sources sources;
  sources.add({named(fixed<int64_t>("l", {4, std::nullopt}), "i"), named(strings({"x", "y"}), "s"),
               named(list_of(fixed<int64_t>("l", {7, 8}), {0, 1, 2}), "n")});
  OutputCollector collector;
  collector.registry = sources.registry;
  for (const char* name : {"i", "s", "n"}) {
    collector.column_order.push_back(name);
    collector.column_cells.emplace(name, OutputColumn{});
  }
  // Row 1 is appended first, so every output column comes out in reverse source order: [None, 4],
  // ['y', 'x'] and [[8], [7]].
  for (uint64_t row : {1u, 0u}) {
    for (uint64_t slot = 0; slot < 3; ++slot) append_source(collector, slot, SourceId{0}, slot, row);
    ASSERT_TRUE(end_row(collector).ok());
  }
  // Scalar source cells keep the typed forms, while the list column becomes cells.
  EXPECT_EQ(collector.column_cells.at("i").form(), ColumnForm::Integer);
  EXPECT_EQ(collector.column_cells.at("s").form(), ColumnForm::Text);
  EXPECT_EQ(collector.column_cells.at("n").form(), ColumnForm::Generic);
  OutputCollectors collectors;
  collectors.emplace("OUT", std::move(collector));
  const std::string table = describe(std::move(collectors));
  EXPECT_NE(table.find("[None, 4]\n['y', 'x']\n[[8], [7]]"), std::string::npos) << table;

  OutputCollector missing;
  missing.registry = sources.registry;
  missing.column_order.push_back("i");
  missing.column_cells.emplace("i", OutputColumn{});
  // Source 3 was never registered; the failure shows up at end_row, not at append_source.
  append_source(missing, 0, SourceId{3}, 0, 0);
  const Status unknown = end_row(missing);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "invalid source id: SourceId(3)");

  // A registered source without a cursor is a failure, not a crash.
  sources.registry->sources.push_back(RegisteredSource{nullptr, SourceId{1}});
  append_source(missing, 0, SourceId{1}, 0, 0);
  const Status no_cursor = end_row(missing);
  ASSERT_FALSE(no_cursor.ok());
  EXPECT_EQ(no_cursor.error(), "source cursor is not available");
}

// Rows of a float source column taken several at a time, as a loop passes
// a batch on (runs of the input arrays, or their values copied at once),
// into columns in every state, against the same rows appended one by one to
// a column of cells.
struct FloatRowsCase {
  const char* label;
  std::vector<RuntimeValue> before;
  // Each window is handed to append_source_rows_to in one call on the typed collector, and row by
  // row to the generic one.
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // (first row, count) of the source, in turn
  std::vector<RuntimeValue> after;
  const char* type_text;
  ColumnForm form;  // before the export
};

class OutputFloatRows : public ::testing::TestWithParam<FloatRowsCase> {};

TEST_P(OutputFloatRows, GiveTheTableOfTheirCells) {
  REQUIRE_PYARROW();
  const FloatRowsCase& param = GetParam();
  Sources sources;
  // Rows 0-5 from one array (with missing values), rows 6-11 from a window
  // at offset 1 of another (without).
  const auto floats = [](double base, std::optional<double> missing) {
    // Each array has seven values, sliced to six. Rows 0 to 5 are 1.25, missing, -0.0, 0.1 + 0.2,
    // NaN and 2.5; rows 6 to 11 are 1e300, -0.0, 0.1 + 0.2, NaN, 21.0 and 1e300.
    return named(fixed<double>("g", {base, missing, -0.0, 0.1 + 0.2, std::nan(""), base * 2, missing}), "f");
  };
  sources.add_stream(stream_of({batch({sliced(floats(1.25, std::nullopt), 0, 6)}),
                                batch({sliced(floats(10.5, 1e300), 1, 6)})}));
  OutputCollectors typed, generic;
  for (OutputCollectors* collectors : {&typed, &generic}) {
    OutputCollector collector;
    collector.registry = sources.registry;
    // Set before the collector is moved into the map, so the generic collector is made of cells
    // from its first row.
    collector.generic_columns = collectors == &generic;
    collector.column_order.push_back("v");
    collector.column_cells.emplace("v", OutputColumn{});
    if (param.type_text != nullptr) collector.type_expectations["v"] = param.type_text;
    collector.columns_fixed = true;
    collectors->emplace("OUT", std::move(collector));
  }
  OutputCollector& a = typed.at("OUT");
  OutputCollector& b = generic.at("OUT");
  // Every value is appended to both collectors, each followed by end_row, so their row counts stay
  // equal.
  const auto append_values = [&](const std::vector<RuntimeValue>& values) {
    for (const RuntimeValue& value : values) {
      for (OutputCollector* collector : {&a, &b}) {
        append_scalar(*collector, 0, value);
        ASSERT_TRUE(end_row(*collector).ok());
      }
    }
  };
  append_values(param.before);
  for (const auto& [first, count] : param.windows) {
    // The rows are appended without end_row, so the test adds the count to row_count itself,
    // keeping it in step with the rows the generic collector counts through end_row.
    ASSERT_TRUE(append_source_rows_to(a, a.column_cells.at("v"), *sources.cursors[0], 0, first, count));
    a.row_count += count;
    for (uint64_t row = first; row < first + count; ++row) {
      append_source(b, 0, SourceId{0}, 0, row);
      ASSERT_TRUE(end_row(b).ok());
    }
  }
  append_values(param.after);
  const OutputColumn& column = a.column_cells.at("v");
  EXPECT_EQ(column.form(), param.form);
  // The same cells (kinds and bits), and the same table.
  const std::vector<OutputCell> cells = column.materialize_cells();
  // The generic collector already holds cells; the typed column has to materialize its own.
  const std::vector<OutputCell>& reference = b.column_cells.at("v").cells();
  ASSERT_EQ(cells.size(), reference.size());
  for (size_t row = 0; row < cells.size(); ++row) {
    const RuntimeValue& value = std::get<RuntimeValue>(cells[row].value);
    const RuntimeValue& expected = std::get<RuntimeValue>(reference[row].value);
    bool same = value.kind() == expected.kind();
    if (same && value.kind() == ValueKind::Number) {
      const double x = value.as_number(), y = expected.as_number();
      // Bit comparison tells -0.0 from 0.0 and matches NaN to NaN.
      same = std::memcmp(&x, &y, sizeof(double)) == 0;
    } else if (same) {
      same = value == expected;
    }
    EXPECT_TRUE(same) << "row " << row;
  }
  const std::string expected = describe(std::move(generic));
  EXPECT_EQ(describe(std::move(typed)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFloatRows,
    ::testing::Values(
        FloatRowsCase{"a_run", {}, {{0, 6}}, {}, nullptr, ColumnForm::SourceRun},
        FloatRowsCase{"runs_of_two_arrays", {}, {{0, 6}, {6, 6}}, {}, nullptr, ColumnForm::SourceRun},
        FloatRowsCase{"runs_of_two_arrays_as_float", {}, {{0, 6}, {6, 6}}, {}, "float", ColumnForm::SourceRun},
        FloatRowsCase{"missing_rows_only", {}, {{1, 1}}, {}, nullptr, ColumnForm::SourceRun},
        FloatRowsCase{"missing_rows_only_as_int", {}, {{1, 1}}, {}, "int", ColumnForm::SourceRun},
        FloatRowsCase{"a_window_then_an_integer", {}, {{7, 4}}, {RuntimeValue::integer(5)}, nullptr,
                      ColumnForm::Number},
        FloatRowsCase{"missing_then_rows", {RuntimeValue::null(), RuntimeValue::null()}, {{1, 5}}, {}, nullptr,
                      ColumnForm::Number},
        FloatRowsCase{"integers_then_rows",
                      {RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::integer(-(int64_t{1} << 53))},
                      {{0, 6}, {6, 6}}, {RuntimeValue::number(0.5)}, nullptr, ColumnForm::Number},
        FloatRowsCase{"integers_then_rows_as_float", {RuntimeValue::integer(1), RuntimeValue::integer(2)},
                      {{0, 6}}, {RuntimeValue::integer(3)}, "float", ColumnForm::Number},
        // Rows 4 to 8 are copied at once: their bits cross into a second byte.
        FloatRowsCase{"mixed_then_rows",
                      {RuntimeValue::number(0.5), RuntimeValue::integer(3), RuntimeValue::number(1.5)}, {{6, 6}},
                      {RuntimeValue::integer(-2), RuntimeValue::null()}, nullptr, ColumnForm::Number},
        FloatRowsCase{"mixed_then_rows_with_missing", {RuntimeValue::number(0.5), RuntimeValue::integer(3)},
                      {{0, 6}, {7, 4}}, {RuntimeValue::integer(-2)}, nullptr, ColumnForm::Number},
        FloatRowsCase{"mixed_then_rows_as_int", {RuntimeValue::integer(3), RuntimeValue::number(4.0)}, {{2, 1}},
                      {RuntimeValue::integer(-2)}, "int", ColumnForm::Number},
        FloatRowsCase{"a_big_integer_then_rows", {RuntimeValue::integer(int64_t{1} << 60)}, {{0, 6}}, {}, nullptr,
                      ColumnForm::Generic},
        FloatRowsCase{"a_text_then_rows", {RuntimeValue::text("a")}, {{0, 3}}, {}, nullptr, ColumnForm::Generic}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnvel

namespace tarnvel {
namespace {

using namespace tarnvel::testing;

// Rows through the row view (append_output_row): unchanged source columns
// of every scalar type the typed road copies from the input arrays (and a
// nested one), over batches that start at an offset, with written values
// shadowing a source column in some rows, in the generic road and the
// typed one.
TEST(OutputColumnBuilders, RowsOfTheRowViewGiveTheTablesOfGenericCells) {
  REQUIRE_PYARROW();
  Sources sources;
  const auto columns = [](int64_t base) {
    // The zone name is an IANA zone, so the export has to carry a zone other than UTC.
    ArrayLayout stamps = fixed<int64_t>("tsu:Europe/Paris", {base, std::nullopt, -base, 7, 8, 9});
    return std::vector<ArrayLayout>{
        named(fixed<int64_t>("l", {base, std::nullopt, -3, int64_t{1} << 62, 5, 6}), "i"),
        named(fixed<double>("g", {0.1 + 0.2, std::nullopt, -0.0, 1e300, 1.0 / 3, 2.5}), "f"),
        named(strings({"a", std::nullopt, "", "h\xc3\xa9llo", std::string(40, 'x'), "\xff"}), "s"),
        named(strings({"p", "q", std::nullopt, "", "r", "s"}, true), "ls"),
        named(bools({true, std::nullopt, false, true, false, std::nullopt}), "b"),
        named(stamps, "ts"),
        named(fixed<int32_t>("i", {1, 2, std::nullopt, 4, 5, 6}), "i32"),
        named(list_of(fixed<int64_t>("l", {0, 1, 2, 3, 4, 5}), {0, 1, 2, 3, 4, 5, 6}), "n"),
    };
  };
  // Source 0: two batches, the second a window at offset 2; source 1: one batch.
  std::vector<ArrayLayout> window;
  // The window takes four rows starting at element 2, so source 0 has 6 + 4 = 10 rows and source 1
  // (unsliced) has 6, which the row orders below follow.
  for (ArrayLayout& column : columns(10)) window.push_back(sliced(std::move(column), 2, 4));
  sources.add_stream(stream_of({batch(columns(1)), batch(window)}));
  sources.add(columns(100));

  // The rows of each case: (source, row) pairs. In order, unchanged
  // columns pass the input arrays on (a run per batch and source); a gap
  // or another order makes them copies.
  std::vector<std::vector<std::pair<size_t, uint64_t>>> orders(3);
  // Sources alternate, and each row is step * 7 modulo that source's row count. Steps 0 to 3, for
  // example, give (0, 0), (1, 1), (0, 4) and (1, 3), jumping both between sources and within each
  // source.
  for (uint64_t step = 0; step < 12; ++step) {
    const size_t source = step % 2;
    orders[0].push_back({source, step * 7 % (source == 0 ? 10 : 6)});
  }
  for (size_t source = 0; source < 2; ++source) {
    for (uint64_t row = 0; row < (source == 0 ? 10u : 6u); ++row) {
      orders[1].push_back({source, row});
      // The third order is the in-order one with row 3 of each source left out, giving a gap in
      // each run.
      if (row != 3) orders[2].push_back({source, row});
    }
  }
  for (size_t order = 0; order < orders.size(); ++order) {
  // shadow 0 leaves every source column as it is; shadow 1 writes a value into some rows.
  for (int shadow = 0; shadow < 2; ++shadow) {
    for (const char* text_column : {"s", "ls"}) {
      OutputCollectors typed, generic;
      for (OutputCollectors* collectors : {&typed, &generic}) {
        OutputCollector collector;
        collector.registry = sources.registry;
        collector.generic_columns = collectors == &generic;
        collectors->emplace("OUT", std::move(collector));
      }
      const RenameMap no_rename;
      const std::vector<std::string> none;
      // Only the valid-UTF-8 text column or the other one, so that one
      // export fails and one succeeds.
      const std::vector<std::string> drop{text_column};
      const std::unordered_set<std::string> excluded;
      for (OutputCollectors* collectors : {&typed, &generic}) {
        // Each collector gets its own ExecutionState, so the row view state of one road cannot
        // leak into the other.
        ExecutionState state;
        for (size_t step = 0; step < orders[order].size(); ++step) {
          const auto [source, row] = orders[order][step];
          // The row view switches to the source of this step and is positioned on its row before
          // the output row is appended.
          state.row_view = sources.view(source);
          LogicalRowView& view = *state.row_view;
          reset_view_for_row(view, row, view.bindings.size());
          // Every third step writes 7.5 under "I"; the checks below treat this as shadowing column
          // "i", which then cannot stay a passed-on run.
          if (shadow == 1 && step % 3 == 0) view.owned_values["I"] = LogicalValue{RuntimeValue::number(7.5)};
          const Status appended = append_output_row(*collectors, "OUT", state, none, drop, no_rename, none, none,
                                                    no_rename, excluded);
          ASSERT_TRUE(appended.ok()) << appended.error();
        }
      }
      for (const std::string& name : typed.at("OUT").column_order) {
        const OutputColumn& column = typed.at("OUT").column_cells.at(name);
        const bool shadowed = shadow == 1 && name == "i";
        // "n" is nested and "s" holds invalid UTF-8 (read before the export
        // in row order only as part of a run): both end as cells.
        if (name != "n" && !shadowed && (name != "s" || order == 1)) {
          EXPECT_FALSE(column.generic()) << name;
        }
        // Float runs are collected too; the export copies them.
        const bool runs = name == "i" || name == "f" || name == "s" || name == "b" || name == "ts";
        // Only the in-order, gap-free order keeps source runs, and only for the listed unshadowed
        // columns; "ls", "i32" and "n" never end as runs.
        EXPECT_EQ(column.form() == ColumnForm::SourceRun, order == 1 && runs && !shadowed) << name;
      }
      const std::string expected = describe(std::move(generic));
      EXPECT_EQ(describe(std::move(typed)), expected)
          << "order " << order << ", shadow " << shadow << ", without " << text_column;
    }
  }
  }
}

// Columns of many megabytes grow their blocks in place after asking for
// huge pages; appended one by one, in bulk, or into room reserved ahead,
// every value must come out where it went in.
TEST(OutputColumnBuilders, LargeColumnsKeepTheirValuesAsTheirBlocksGrow) {
  // 3 × 2^20 rows of 8-byte doubles make 25,165,824 bytes. Every row + 0.25 is exact in a double,
  // since row stays below 2^22.
  constexpr size_t kRows = size_t{3} << 20;  // 24 MiB of values
  enum class Way { OneByOne, InBulk, Reserved };
  for (const Way way : {Way::OneByOne, Way::InBulk, Way::Reserved}) {
    OutputColumn column;
    if (way == Way::Reserved) {
      // After one value the column reserves room for all rows ahead. Row 0 holds 0.5 and starts
      // before `first`, so the check skips it.
      column.append_number(0.5);
      column.reserve(kRows, 0);
    }
    const size_t first = column.size();
    std::vector<double> chunk(4096);
    std::vector<uint8_t> missing(chunk.size(), 0);
    for (size_t row = first; row < kRows;) {
      if (way == Way::OneByOne) {
        column.append_number(static_cast<double>(row) + 0.25);
        ++row;
        continue;
      }
      // Bulk appends go in chunks of 4096, with a shorter last chunk if the rows do not divide
      // evenly.
      const size_t count = std::min(chunk.size(), kRows - row);
      for (size_t k = 0; k < count; ++k) chunk[k] = static_cast<double>(row + k) + 0.25;
      column.append_numbers(chunk.data(), missing.data(), count);
      row += count;
    }
    ASSERT_EQ(column.size(), kRows);
    // The values buffer is taken out of the column and must hold exactly one double per row, with
    // nothing spare at its end.
    const arrow_c::OwnedBuffer values = column.take_values();
    ASSERT_EQ(values.size(), kRows * sizeof(double));
    size_t wrong = 0;
    for (size_t row = first; row < kRows; ++row) {
      double x;
      std::memcpy(&x, values.data() + row * sizeof(double), sizeof x);
      // Mismatches are counted rather than asserted one by one, so a fault gives one failure and
      // not millions.
      wrong += x != static_cast<double>(row) + 0.25;
    }
    EXPECT_EQ(wrong, 0u) << static_cast<int>(way);
  }
}

}  // namespace
}  // namespace tarnvel
