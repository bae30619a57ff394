// OutputColumn's appends of many rows at once against the one-row appends
// they stand for. Columns are first brought into every form (typed, Number
// with integer rows, runs of input arrays, cells), then the same rows go to
// one copy in bulk and to another one by one: both must be in the same form
// and hold the same rows (kinds, values, the bits of -0.0 and NaN) and the
// same buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "expressions/conversions.h"
#include "output/column_append.h"
#include "output/output_column.h"
#include "output_test_sources.h"
#include "output_test_support.h"
#include "sanitized_cases.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;

constexpr int64_t kLimit = int64_t{1} << 53;

// One source of two batches (the second a window at offset 2) with a column
// of each kind the output reads directly: int64, float64, utf8, large utf8,
// bool, timestamps of two units and two zones, date32 (the first and last
// days of the years 1 to 9999 among them), decimal128 of two scales.
struct Inputs {
  Sources sources;
  static constexpr size_t kSlots = 11;

  Inputs() {
    const auto columns = [](int64_t base) {
      std::vector<std::optional<int64_t>> integers, stamps;
      std::vector<std::optional<int32_t>> days;
      std::vector<std::optional<__int128>> decimals;
      std::vector<std::optional<double>> floats;
      std::vector<std::optional<std::string>> texts;
      std::vector<std::optional<bool>> flags;
      const int64_t kIntegers[] = {0, -1, kLimit, -kLimit, kLimit + 1, std::numeric_limits<int64_t>::min(), 7, 12};
      const double kFloats[] = {-0.0, std::nan(""), 0.5, 1e300, 0.1 + 0.2, -3.0, 2.5, 1.0 / 3};
      const char* const kTexts[] = {"", "a", "h\xc3\xa9llo", "plain text", "x", "\xff\xfe", "sixteen letters!",
                                    "a somewhat longer text, past sixteen bytes"};
      for (int64_t i = 0; i < 40; ++i) {
        const bool missing = (i * 7 + base) % 9 == 0;
        integers.push_back(missing ? std::nullopt : std::optional<int64_t>(i % 5 == 0 ? kIntegers[i % 8] : base + i));
        floats.push_back(missing ? std::nullopt : std::optional<double>(i % 3 == 0 ? kFloats[i % 8] : base + i / 4.0));
        // The invalid UTF-8 only in the second batch, whose texts a column
        // then keeps as cells.
        const char* text = kTexts[(i + base) % 8];
        texts.push_back(missing ? std::nullopt
                                : std::optional<std::string>(base == 0 && text[0] == '\xff' ? "y" : text));
        flags.push_back(missing ? std::nullopt : std::optional<bool>(i % 2 == 0));
        stamps.push_back(missing ? std::nullopt : std::optional<int64_t>(base * 1000 + i));
        const int32_t kDays[] = {0, -1, -719162, 2932896, 19000, -5};
        days.push_back(missing ? std::nullopt
                               : std::optional<int32_t>(i % 4 == 0 ? kDays[(i / 4) % 6] : base * 300 + i));
        const __int128 kDecimals[] = {0, -1, static_cast<__int128>(kLimit) * kLimit * 1000, -12345};
        decimals.push_back(missing ? std::nullopt
                                   : std::optional<__int128>(i % 3 == 0 ? kDecimals[(i / 3) % 4] : base * 7 - i));
      }
      return std::vector<ArrayLayout>{
          named(fixed<int64_t>("l", integers), "i"),
          named(fixed<double>("g", floats), "f"),
          named(strings(texts), "s"),
          named(strings(texts, true), "ls"),
          named(bools(flags), "b"),
          named(fixed<int64_t>("tsu:UTC", stamps), "tu"),
          named(fixed<int64_t>("tsu:", stamps), "tn"),
          named(fixed<int64_t>("tsn:UTC", stamps), "tns"),
          named(fixed<int32_t>("tdD", days), "d"),
          named(fixed<__int128>("d:38,2", decimals), "dc"),
          named(fixed<__int128>("d:20,5", decimals), "dc5"),
      };
    };
    std::vector<ArrayLayout> window;
    for (ArrayLayout& column : columns(1)) window.push_back(sliced(std::move(column), 2, 38));
    sources.add_stream(stream_of({batch(columns(0)), batch(window)}));
  }

  const arrow_c::ArrayRef& array(size_t batch, size_t slot) const {
    return sources.cursors.at(0)->view->batches.at(batch).columns.at(slot);
  }
};

// The rows of a column as the export would read them, with the bits of
// each float.
std::string rows_of(const OutputColumn& column) {
  std::string out;
  for (const OutputCell& cell : column) {
    const RuntimeValue& value = std::get<RuntimeValue>(cell.value);
    out += std::to_string(static_cast<int>(value.kind())) + ":";
    if (value.kind() == ValueKind::Number) {
      uint64_t bits;
      const double number = value.as_number();
      std::memcpy(&bits, &number, sizeof bits);
      out += std::to_string(std::isnan(number) ? 1 : bits);
    } else if (!value.is_null()) {
      out += value_debug_text(value);
    }
    out += "|";
  }
  return out;
}

void expect_same(OutputColumn& bulk, OutputColumn& single, const std::string& where) {
  ASSERT_EQ(bulk.form(), single.form()) << where;
  ASSERT_EQ(bulk.size(), single.size()) << where;
  EXPECT_EQ(rows_of(bulk), rows_of(single)) << where;
  if (bulk.form() == ColumnForm::Generic) return;
  EXPECT_EQ(bulk.null_count(), single.null_count()) << where;
  EXPECT_EQ(bulk.has_integer_rows(), single.has_integer_rows()) << where;
  EXPECT_EQ(bulk.integers_fit_float(), single.integers_fit_float()) << where;
  if (bulk.form() == ColumnForm::SourceRun) {
    ASSERT_EQ(bulk.runs().size(), single.runs().size()) << where;
    for (size_t r = 0; r < bulk.runs().size(); ++r) {
      EXPECT_EQ(bulk.runs()[r].array, single.runs()[r].array) << where;
      EXPECT_EQ(bulk.runs()[r].first, single.runs()[r].first) << where;
      EXPECT_EQ(bulk.runs()[r].count, single.runs()[r].count) << where;
    }
    return;
  }
  // The buffers as the export would take them, from copies: the columns
  // go on.
  OutputColumn bulk_copy = bulk, single_copy = single;
  auto bytes = [](arrow_c::OwnedBuffer buffer) { return std::vector<uint8_t>(buffer.begin(), buffer.end()); };
  EXPECT_EQ(bytes(bulk_copy.take_validity()), bytes(single_copy.take_validity())) << where;
  EXPECT_EQ(bytes(bulk_copy.take_values()), bytes(single_copy.take_values())) << where;
  EXPECT_EQ(bytes(bulk_copy.take_offsets()), bytes(single_copy.take_offsets())) << where;
}

// The rows `rows` (ascending, none below `first`) as the bits PickedRows
// reads, held in `bits`.
PickedRows picks_of(const std::vector<int64_t>& rows, int64_t first, std::vector<uint8_t>& bits) {
  const size_t span = rows.empty() ? 0 : static_cast<size_t>(rows.back() - first + 1);
  bits.assign((span + 7) / 8, 0);
  for (const int64_t row : rows) {
    const auto at = static_cast<size_t>(row - first);
    bits[at / 8] = static_cast<uint8_t>(bits[at / 8] | (1u << (at % 8)));
  }
  return PickedRows{bits.data(), first, bits.size()};
}

TEST(OutputColumnBulk, AppendsWhatTheOneRowAppendsGive) {
  Inputs inputs;
  size_t forms_seen[static_cast<size_t>(ColumnForm::SourceRun) + 1] = {};
  for (uint32_t seed = 1; seed <= testing_support::cases_to_run(3000); ++seed) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    OutputColumn single;
    // A start that leaves the column in some form: values of one kind, or
    // elements of one input array (a run while they follow each other).
    const size_t slot_first = below(Inputs::kSlots);
    const RuntimeValue kStarts[] = {RuntimeValue::integer(3), RuntimeValue::number(-0.0), RuntimeValue::text("t"),
                                    RuntimeValue::boolean(true), raw_stamp(5, TimeUnit::Microsecond, "UTC"),
                                    RuntimeValue::integer(kLimit + 1), RuntimeValue::date(Date{7})};
    switch (below(4)) {
      case 0: break;
      case 1:
        for (size_t k = below(4); k > 0; --k) single.append(chance(0.3) ? RuntimeValue::null() : kStarts[below(7)]);
        break;
      default: {
        const arrow_c::ArrayRef& array = inputs.array(0, slot_first);
        const SourceReadCache::Kind kind = direct_read_kind(*array);
        for (int64_t index = 0, count = static_cast<int64_t>(below(6)); index < count; ++index) {
          const int64_t element = chance(0.8) ? index : static_cast<int64_t>(below(40));
          if (!single.extend_run(array, element, kind)) single.append_element(*array, element, kind);
        }
        if (chance(0.3)) single.append(kStarts[below(7)]);
      }
    }
    OutputColumn bulk = single;
    // Values appended to `single` one by one as the bulk appends must give
    // them: a missing row's as append_null(), the others by `append`.
    const auto one_by_one = [&](const std::vector<int64_t>& values, const std::vector<uint8_t>& missing,
                                const auto& append) {
      for (size_t k = 0; k < values.size(); ++k) {
        if (missing[k]) {
          single.append_null();
        } else {
          append(values[k]);
        }
      }
    };
    for (int round = 0; round < 4; ++round) {
      if (chance(0.3)) bulk.reserve(below(100), below(1000));
      const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
      if (chance(0.25)) {
        // Computed numbers, some missing.
        std::vector<double> values;
        std::vector<uint8_t> missing;
        const double kNumbers[] = {-0.0, std::nan(""), 0.25, 1e300, 7.0, -2.5};
        for (size_t k = below(30); k > 0; --k) {
          values.push_back(kNumbers[below(6)]);
          missing.push_back(chance(0.2));
        }
        // All of them, or some rows of them, gathered.
        std::vector<int64_t> rows;
        for (size_t k = 0; k < values.size(); ++k) rows.push_back(static_cast<int64_t>(k));
        if (chance(0.5)) {
          std::vector<int64_t> some;
          for (const int64_t row : rows)
            if (chance(0.6)) some.push_back(row);
          std::vector<uint8_t> scratch(some.size()), bits;
          // The rows by index alone, or as bits too (from their first row
          // or before it).
          const PickedRows picks =
              picks_of(some, some.empty() ? 0 : some[0] - static_cast<int64_t>(below(some[0] + 1)), bits);
          bulk.append_numbers_at(RowsOf<const double>(values.data(), 0), RowsOf<const uint8_t>(missing.data(), 0), some.data(), some.size(), scratch.data(),
                                 some.empty() || chance(0.5) ? nullptr : &picks);
          rows = some;
        } else {
          bulk.append_numbers(values.data(), missing.data(), values.size());
        }
        for (const int64_t k : rows) {
          if (missing[static_cast<size_t>(k)]) {
            single.append_null();
          } else {
            single.append_number(values[static_cast<size_t>(k)]);
          }
        }
      } else if (chance(0.1)) {
        // Texts picked from a few, empty ones among them; or views into
        // one block, one after the other as a text call writes them, taken
        // mostly in order (runs copied at once), now and then skipping or
        // going back.
        const std::string_view kTexts[] = {"", "a", "h\xc3\xa9llo", "a somewhat longer text"};
        static const std::string kBlock = "abch\xc3\xa9llodefa somewhat longer text";
        const std::string_view kAdjacent[] = {std::string_view(kBlock).substr(0, 1), std::string_view(kBlock).substr(1, 0),
                                              std::string_view(kBlock).substr(1, 2), std::string_view(kBlock).substr(3, 6),
                                              std::string_view(kBlock).substr(9, 3), std::string_view(kBlock).substr(12)};
        const bool adjacent = chance(0.5);
        std::vector<uint32_t> which;
        uint32_t next = 0;
        for (size_t k = below(30); k > 0; --k) {
          if (!adjacent) {
            which.push_back(static_cast<uint32_t>(below(4)));
            continue;
          }
          if (next >= 6 || chance(0.2)) next = static_cast<uint32_t>(below(6));
          which.push_back(next++);
        }
        const std::string_view* const texts = adjacent ? kAdjacent : kTexts;
        bulk.append_texts(texts, which.data(), which.size());
        for (const uint32_t k : which) single.append_text(texts[k]);
      } else if (chance(0.15)) {
        // Integers, some missing (any value under a missing row).
        std::vector<int64_t> values;
        std::vector<uint8_t> missing;
        const int64_t kIntegers[] = {0, -1, 12, kLimit, -kLimit, kLimit + 1, std::numeric_limits<int64_t>::min()};
        for (size_t k = below(30); k > 0; --k) {
          values.push_back(kIntegers[below(7)]);
          missing.push_back(chance(0.2));
        }
        bulk.append_integers(values.data(), missing.data(), values.size());
        one_by_one(values, missing, [&](int64_t value) { single.append_integer(value); });
      } else if (chance(0.1)) {
        // Days, some missing, now and then one beyond the years Python's
        // date holds (which turns the column into cells there).
        std::vector<int64_t> days;
        std::vector<uint8_t> missing;
        const int64_t kDays[] = {0, -1, 7, 19000, -719162, 2932896, 2932897, -719163};
        for (size_t k = below(30); k > 0; --k) {
          days.push_back(kDays[chance(0.9) ? below(6) : below(8)]);
          missing.push_back(chance(0.2));
        }
        bulk.append_dates(days.data(), missing.data(), days.size());
        one_by_one(days, missing, [&](int64_t day) { single.append_date(day); });
      } else {
        // Elements of an input array in row order, in stretches or apart,
        // from the array's first element or further on.
        const size_t batch = below(2);
        const size_t slot = chance(0.6) ? slot_first : below(Inputs::kSlots);
        const arrow_c::ArrayRef& array = inputs.array(batch, slot);
        const SourceReadCache::Kind kind = direct_read_kind(*array);
        std::vector<int64_t> indices;
        int64_t row = chance(0.4) ? 0 : static_cast<int64_t>(below(10));
        const double keep = chance(0.3) ? 1.0 : 0.5;
        for (; row < array->length; ++row)
          if (chance(keep)) indices.push_back(array->offset + row);
        indices.resize(std::min(indices.size(), below(indices.size() + 1) + 1));
        // Now and then a row twice, as a target an OUTPUT reaches twice a
        // row takes it (by index alone): with a gap after it, the first
        // and last rows lie as far apart as consecutive ones would.
        const bool repeats = chance(0.2) && indices.size() >= 2;
        if (repeats) {
          const size_t at = below(indices.size() - 1);
          indices.insert(indices.begin() + static_cast<std::ptrdiff_t>(at) + 1, indices[at]);
          if (chance(0.5)) indices.pop_back();
        }
        std::vector<uint8_t> bits;
        const PickedRows picks = picks_of(indices, indices.empty() ? 0 : indices[0], bits);
        bulk.append_elements(array, indices.data(), indices.size(), kind, 0,
                             indices.empty() || repeats || chance(0.5) ? nullptr : &picks);
        for (const int64_t index : indices)
          if (!single.extend_run(array, index, kind)) single.append_element(*array, index, kind);
      }
      expect_same(bulk, single, where);
      if (HasFailure()) return;
      ++forms_seen[static_cast<size_t>(bulk.form())];
    }
  }
  // Every form took part.
  for (const ColumnForm form : {ColumnForm::Integer, ColumnForm::Number, ColumnForm::Text, ColumnForm::Bool,
                                ColumnForm::RawTimestamp, ColumnForm::Date, ColumnForm::Decimal,
                                ColumnForm::Generic, ColumnForm::SourceRun})
    EXPECT_GT(forms_seen[static_cast<size_t>(form)], testing_support::cases_to_run(20)) << static_cast<int>(form);
}

// Rows picked as bits over spans longer than the pieces the copy takes
// them in (2048 rows), with the missing marks and validity bits read from
// the pieces' own places: the same column as the rows by index. Picked
// three rows in five, every row (whole words of picks, whose marks pack
// past a word), or every row but one in 61 or 7.
TEST(OutputColumnBulk, PickedRowsOverLongSpansAppendWhatTheOneRowAppendsGive) {
  for (const uint32_t skipped_in : {5u, 1u, 61u, 7u}) {
    SCOPED_TRACE("pattern " + std::to_string(skipped_in));
    constexpr int64_t kRows = 5000;
    std::vector<std::optional<int64_t>> integers;
    std::vector<double> numbers;
    std::vector<uint8_t> missing;
    for (int64_t i = 0; i < kRows; ++i) {
      integers.push_back(i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i % 500 == 0 ? kLimit + i : i * 3));
      numbers.push_back(i % 11 == 0 ? -0.0 : i / 8.0);
      missing.push_back(i % 13 == 5);
    }
    Sources sources;
    sources.add({named(fixed<int64_t>("l", integers), "i")});
    const arrow_c::ArrayRef& array = sources.cursors.at(0)->view->batches.at(0).columns.at(0);
    const auto picked = [skipped_in](int64_t row) {
      if (skipped_in == 5) return (row * 2654435761u) % 5 < 3;
      return skipped_in == 1 || row % skipped_in != 4;
    };
    for (const int64_t first : {int64_t{0}, int64_t{3}, int64_t{2047}}) {
      std::vector<int64_t> rows;
      for (int64_t row = first; row < kRows; ++row)
        if (picked(row)) rows.push_back(row);
      std::vector<uint8_t> bits, scratch(rows.size());
      const PickedRows picks = picks_of(rows, first, bits);
      OutputColumn bulk, single;
      for (OutputColumn* column : {&bulk, &single}) column->append_number(0.5);
      bulk.append_numbers_at(RowsOf<const double>(numbers.data(), 0), RowsOf<const uint8_t>(missing.data(), 0), rows.data(), rows.size(), scratch.data(), &picks);
      for (const int64_t row : rows) {
        if (missing[static_cast<size_t>(row)]) {
          single.append_null();
        } else {
          single.append_number(numbers[static_cast<size_t>(row)]);
        }
      }
      expect_same(bulk, single, "numbers from " + std::to_string(first));
      OutputColumn bulk_elements, single_elements;
      for (OutputColumn* column : {&bulk_elements, &single_elements}) column->append_integer(1);
      bulk_elements.append_elements(array, rows.data(), rows.size(), direct_read_kind(*array), 0, &picks);
      for (const int64_t row : rows) single_elements.append_element(*array, row, direct_read_kind(*array));
      expect_same(bulk_elements, single_elements, "elements from " + std::to_string(first));
    }
  }
}

// Computed numbers with integer rows among them, as a chunk of rows
// writes them, in stretches long enough for whole bytes of the bitmaps,
// onto columns that start empty, missing, Integer, Number (with integer
// rows or without) or in cells: as append_null(), append_integer() and
// append_number() of each. Any non-zero flag marks a missing row.
TEST(OutputColumnBulk, NumbersWithIntegerRowsAppendWhatTheOneRowAppendsGive) {
  const double kNumbers[] = {-0.0, std::nan(""), 0.25, 1e300, 7.0, -2.5};
  const int64_t kIntegers[] = {0, -3, 12, kLimit, -kLimit};
  for (uint32_t seed = 1; seed <= testing_support::cases_to_run(2000); ++seed) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    OutputColumn single;
    const size_t start = below(4);
    for (size_t k = below(12); k > 0; --k) {
      const size_t pick = start == 0 ? 0 : below(start + 1);
      if (pick == 0) {
        single.append_null();
      } else if (pick == 1) {
        single.append_integer(kIntegers[below(5)]);
      } else {
        single.append_number(kNumbers[below(6)]);
      }
    }
    if (chance(0.05)) single.append(RuntimeValue::text("t"));
    OutputColumn bulk = single;
    for (int round = 0; round < 4; ++round) {
      const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
      std::vector<double> values;
      std::vector<uint8_t> missing, integers;
      const double p_missing = chance(0.3) ? 0.0 : 0.2;
      const double p_integer = chance(0.2) ? 0.0 : 0.3;
      for (size_t k = below(100); k > 0; --k) {
        const bool integer = chance(p_integer);
        values.push_back(integer ? static_cast<double>(kIntegers[below(5)]) : kNumbers[below(6)]);
        integers.push_back(integer);
        missing.push_back(chance(p_missing) ? static_cast<uint8_t>(1 + below(2)) : 0);
      }
      bulk.append_numbers(values.data(), missing.data(), integers.data(), values.size());
      for (size_t k = 0; k < values.size(); ++k) {
        if (missing[k] != 0) {
          single.append_null();
        } else if (integers[k] != 0) {
          single.append_integer(static_cast<int64_t>(values[k]));
        } else {
          single.append_number(values[k]);
        }
      }
      expect_same(bulk, single, where);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tarnvel

namespace tarnvel {
namespace {

// Texts go in blocks: a text that does not fit the Text form (invalid
// UTF-8) anywhere among many rows, in the first block or a later one,
// leaves the column as the one-by-one appends leave it.
class OutputColumnBulkTexts : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(OutputColumnBulkTexts, TakeTheRowsTheOneRowAppendsTake) {
  const auto [invalid_at, large] = GetParam();
  std::vector<std::optional<std::string>> texts;
  for (int i = 0; i < 700; ++i) {
    if (i == invalid_at) {
      texts.emplace_back("\xc3(");
    } else if (i % 13 == 0) {
      texts.emplace_back(std::nullopt);
    } else {
      texts.emplace_back(i % 5 == 0 ? "h\xc3\xa9llo " + std::to_string(i) : "text " + std::to_string(i));
    }
  }
  Sources sources;
  sources.add({named(strings(texts, large), "s")});
  const arrow_c::ArrayRef& array = sources.cursors.at(0)->view->batches.at(0).columns.at(0);
  const SourceReadCache::Kind kind = direct_read_kind(*array);
  OutputColumn bulk, single;
  for (OutputColumn* column : {&bulk, &single}) column->append_text("first");
  std::vector<int64_t> indices;
  for (int64_t i = 0; i < 700; ++i)
    if (i % 3 != 1) indices.push_back(i);
  bulk.append_elements(array, indices.data(), indices.size(), kind);
  for (const int64_t index : indices)
    if (!single.extend_run(array, index, kind)) single.append_element(*array, index, kind);
  expect_same(bulk, single, "invalid at " + std::to_string(invalid_at));
  EXPECT_EQ(bulk.form(), invalid_at >= 0 && invalid_at % 3 != 1 ? ColumnForm::Generic : ColumnForm::Text);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputColumnBulkTexts,
                         ::testing::Combine(::testing::Values(-1, 0, 255, 384, 385, 699), ::testing::Bool()));

}  // namespace
}  // namespace tarnvel
