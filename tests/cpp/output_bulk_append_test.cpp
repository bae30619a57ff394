// Ranges of input elements appended at once (OutputColumn::append_elements,
// append_element_ranges) must leave a column exactly as appending the same
// elements one at a time does: the same form, runs, missing rows, integer
// flags and cells, also when single values come between the ranges and
// when a column changes form part-way.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arrow_c/array_data.h"
#include "arrow_c/bitmap.h"
#include "arrow_c/export_array.h"
#include "arrow_c/schema_import.h"
#include "output/output_column.h"
#include "sanitized_cases.h"

namespace tarnvel {
namespace {

using Kind = SourceReadCache::Kind;

// An input array over buffers the test keeps.
struct TestArray {
  // The ArrayData built below holds raw addresses into these vectors, so they must stay alive and
  // unresized for as long as any column still reads the array; the trial keeps every TestArray
  // until both columns are gone.
  std::vector<uint8_t> validity, values, offsets;
  arrow_c::ArrayRef array;
};

// Joins zero to three pieces, drawn from one-byte ASCII, multi-byte UTF-8 sequences of two, three
// and four bytes, a space and the empty piece. Texts of every encoded width come out, and so do
// empty texts.
std::string random_text(std::mt19937_64& random) {
  static const char* const kPieces[] = {"a", "bc", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", " ", ""};
  std::string text;
  for (size_t n = random() % 4; n > 0; --n) text += kPieces[random() % 7];
  return text;
}

// `length` elements after `offset` unused ones, a kind's values with about
// `missing` of them missing (no bitmap when none is).
std::shared_ptr<TestArray> make_array(Kind kind, std::mt19937_64& random, int64_t offset, int64_t length,
                                      double missing, bool bad_texts) {
  auto made = std::make_shared<TestArray>();
  const int64_t total = offset + length;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Presence is drawn for the `offset` unused elements too, so the bitmap has bits before the
  // window; only elements at or after `offset` are counted in `nulls`, as the array's null count
  // covers only its window.
  std::vector<bool> present(static_cast<size_t>(total));
  int64_t nulls = 0;
  for (int64_t i = 0; i < total; ++i) {
    present[i] = unit(random) >= missing;
    if (!present[i] && i >= offset) ++nulls;
  }
  // The bitmap covers all `total` elements from bit 0, since Arrow reads element i of the array at
  // bit offset + i.
  made->validity.assign(arrow_c::bitmap_bytes(total) + 1, 0);
  for (int64_t i = 0; i < total; ++i)
    if (present[i]) arrow_c::set_bit(made->validity.data(), i);
  std::string format;
  switch (kind) {
    case Kind::Int64:
    case Kind::Timestamp: {
      // These are Arrow C data interface formats: "l" is int64, "tsu:" a microsecond timestamp
      // without zone, "tsn:UTC" a nanosecond timestamp in UTC.
      format = kind == Kind::Int64 ? "l" : (random() % 2 ? "tsu:" : "tsn:UTC");
      // 2^53 and 2^53 + 1 sit on either side of the largest integer a double holds exactly; the
      // int64 extremes test overflow handling.
      static const int64_t kEdges[] = {0, -1, (int64_t{1} << 53), (int64_t{1} << 53) + 1, INT64_MIN, INT64_MAX};
      for (int64_t i = 0; i < total; ++i) {
        // One value in ten is an edge; the others are spread evenly over [-1000, 1000].
        const int64_t value = random() % 10 == 0 ? kEdges[random() % 6] : static_cast<int64_t>(random() % 2001) - 1000;
        const size_t at = made->values.size();
        made->values.resize(at + 8);
        std::memcpy(made->values.data() + at, &value, 8);
      }
      break;
    }
    case Kind::Float64: {
      format = "g";
      // -0.0 checks that the sign bit survives, since cells are later compared by bits; 0.1 + 0.2
      // is an inexact sum.
      static const double kEdges[] = {-0.0, 0.1 + 0.2, 1e300, 2.5, 3.0};
      for (int64_t i = 0; i < total; ++i) {
        const double value = random() % 5 == 0 ? kEdges[random() % 5] : static_cast<double>(random() % 100000) / 7.0;
        const size_t at = made->values.size();
        made->values.resize(at + 8);
        std::memcpy(made->values.data() + at, &value, 8);
      }
      break;
    }
    case Kind::Bool:
      format = "b";
      // Bool values are packed one bit per element, like the validity bitmap, and span the unused
      // offset elements too.
      made->values.assign(arrow_c::bitmap_bytes(total) + 1, 0);
      for (int64_t i = 0; i < total; ++i)
        if (random() % 2) arrow_c::set_bit(made->values.data(), i);
      break;
    case Kind::Utf8:
    case Kind::LargeUtf8: {
      format = kind == Kind::Utf8 ? "u" : "U";
      std::string bytes;
      std::vector<int64_t> offsets{0};
      for (int64_t i = 0; i < total; ++i) {
        std::string text = random_text(random);
        // Missing elements may hold any bytes; present ones now and then
        // bytes that are not UTF-8.
        if (!present[i] && random() % 3 == 0) text = "\xFF\x80";
        if (present[i] && bad_texts && random() % 40 == 0) text += "\xFF";
        bytes += text;
        offsets.push_back(static_cast<int64_t>(bytes.size()));
      }
      made->values.assign(bytes.begin(), bytes.end());
      // Utf8 ("u") takes 32-bit offsets and LargeUtf8 ("U") 64-bit ones, written as raw bytes;
      // there are total + 1 of them, starting at 0.
      for (int64_t value : offsets) {
        const size_t at = made->offsets.size();
        if (kind == Kind::Utf8) {
          // The narrowing cannot lose bits: at most 89 elements of a few bytes each keep every
          // offset far below the int32 limit.
          const auto narrow = static_cast<int32_t>(value);
          made->offsets.resize(at + 4);
          std::memcpy(made->offsets.data() + at, &narrow, 4);
        } else {
          made->offsets.resize(at + 8);
          std::memcpy(made->offsets.data() + at, &value, 8);
        }
      }
      break;
    }
    // Decode gets no format or buffers; the trial loop never picks this kind.
    case Kind::Decode:
      break;
  }
  auto data = std::make_shared<arrow_c::ArrayData>();
  // The format strings set above are all leaf formats, so the parse is taken to succeed and its
  // result is dereferenced directly.
  data->type = *arrow_c::parse_leaf_format(format);
  data->length = length;
  data->offset = offset;
  // With nothing missing, half the arrays claim a null count of 0 and get no bitmap. Otherwise a
  // third report -1 (Arrow's "unknown"), which forces the columns to read the bitmap, and the rest
  // give the exact count.
  data->null_count = nulls == 0 && random() % 2 ? 0 : (random() % 3 == 0 ? -1 : nulls);
  // Arrow allows a null validity buffer only when the null count is 0, so the bitmap is dropped
  // exactly then.
  data->buffers.push_back(data->null_count == 0 ? nullptr : made->validity.data());
  if (kind == Kind::Utf8 || kind == Kind::LargeUtf8) data->buffers.push_back(made->offsets.data());
  // A present buffer never has a null address, even without bytes.
  data->buffers.push_back(made->values.empty() ? made->validity.data() : made->values.data());
  made->array = data;
  return made;
}

// Numbers are compared by their bits, so 0.0 and -0.0 differ while a NaN matches the same NaN. A
// cell that holds no RuntimeValue never counts as equal.
bool same_cell(const OutputCell& a, const OutputCell& b) {
  const auto* x = std::get_if<RuntimeValue>(&a.value);
  const auto* y = std::get_if<RuntimeValue>(&b.value);
  if (x == nullptr || y == nullptr) return false;
  if (x->kind() == ValueKind::Number && y->kind() == ValueKind::Number) {
    double p = x->as_number(), q = y->as_number();
    return std::memcmp(&p, &q, 8) == 0;
  }
  return *x == *y;
}

// Compares the form, size, typed-only counters and flags, each run's array, start and length, and
// then every materialized cell. A run must therefore refer to the very same array object in both
// columns.
void expect_same_columns(const OutputColumn& bulk, const OutputColumn& single, const std::string& where) {
  ASSERT_EQ(bulk.form(), single.form()) << where;
  ASSERT_EQ(bulk.size(), single.size()) << where;
  // A generic column keeps only cells, so its null count and integer flags are not compared.
  if (!bulk.generic()) {
    EXPECT_EQ(bulk.null_count(), single.null_count()) << where;
    EXPECT_EQ(bulk.integers_fit_float(), single.integers_fit_float()) << where;
    EXPECT_EQ(bulk.has_integer_rows(), single.has_integer_rows()) << where;
  }
  ASSERT_EQ(bulk.runs().size(), single.runs().size()) << where;
  for (size_t r = 0; r < bulk.runs().size(); ++r) {
    EXPECT_EQ(bulk.runs()[r].array, single.runs()[r].array) << where;
    EXPECT_EQ(bulk.runs()[r].first, single.runs()[r].first) << where;
    EXPECT_EQ(bulk.runs()[r].count, single.runs()[r].count) << where;
  }
  const std::vector<OutputCell> a = bulk.materialize_cells();
  const std::vector<OutputCell> b = single.materialize_cells();
  for (size_t row = 0; row < a.size(); ++row) ASSERT_TRUE(same_cell(a[row], b[row])) << where << " row " << row;
}

// A value put between ranges: it may keep the column's form or change it.
void append_between(OutputColumn& column, int choice) {
  // Choices 1 and 5 are integers; 5 (INT64_MAX) lies beyond 2^53, so no double holds it and a
  // float column must turn into cells. Choices 2 to 4 bring a float, a text and a bool, which
  // change the form of most columns.
  switch (choice) {
    case 0: column.append_null(); break;
    case 1: column.append_integer(5); break;
    case 2: column.append_number(0.5); break;
    case 3: column.append_text("\xC3\xA9t\xC3\xA9"); break;
    case 4: column.append_bool(true); break;
    default: column.append_integer(INT64_MAX); break;
  }
}

TEST(OutputBulkAppend, RangesGiveTheColumnsOfSingleElements) {
  const Kind kinds[] = {Kind::Int64, Kind::Float64, Kind::Bool, Kind::Timestamp, Kind::Utf8, Kind::LargeUtf8};
  // A fixed seed makes every failure repeatable, and `where` records the sequence of appends that
  // led to it.
  std::mt19937_64 random(20261213);
  for (size_t trial = 0; trial < testing_support::cases_to_run(3000); ++trial) {
    const Kind kind = kinds[random() % std::size(kinds)];
    // A third of the trials have no missing elements; the rest have about 10% or 70%.
    const double missing = random() % 3 == 0 ? 0.0 : (random() % 2 ? 0.1 : 0.7);
    const bool bad_texts = random() % 5 == 0;
    std::vector<std::shared_ptr<TestArray>> arrays;
    // One to three arrays of one kind, each with 0 to 19 unused leading elements and 1 to 70 used
    // ones.
    for (size_t n = 1 + random() % 3; n > 0; --n)
      arrays.push_back(make_array(kind, random, static_cast<int64_t>(random() % 20), 1 + static_cast<int64_t>(random() % 70),
                                  missing, bad_texts));
    OutputColumn bulk, single;
    std::string where = "trial " + std::to_string(trial);
    // Rows before the ranges, now and then.
    for (size_t n = random() % 3 == 0 ? random() % 4 : 0; n > 0; --n) {
      const int choice = static_cast<int>(random() % 6);
      append_between(bulk, choice);
      append_between(single, choice);
    }
    for (const auto& input : arrays) {
      const arrow_c::ArrayData& data = *input->array;
      // The array's ranges all at once, or one at a time with values
      // between them.
      const bool at_once = random() % 2 == 0;
      std::vector<ElementRange> ranges;
      // `index` counts elements from the start of the buffers, offset included. ElementRange takes
      // positions relative to the array's offset, while append_elements and extend_run take
      // absolute ones. For example, with offset 5 and index 7 the range is {2, count}.
      int64_t index = data.offset;
      const int64_t end = data.offset + data.length;
      // Ranges over the array, from its start or after a gap.
      if (random() % 3 == 0) index += static_cast<int64_t>(random() % 5);
      while (index < end) {
        // A range covers 1 up to min(remaining, cap) elements, where the cap is 3 half the time
        // and 70 otherwise. For example, with 10 left and cap 3, the count is 1 to 3.
        const auto count = static_cast<size_t>(1 + random() % static_cast<uint64_t>(std::min<int64_t>(end - index, random() % 2 ? 3 : 70)));
        if (at_once) {
          ranges.push_back(ElementRange{index - data.offset, static_cast<int64_t>(count)});
        } else {
          bulk.append_elements(input->array, index, count, kind);
        }
        for (size_t k = 0; k < count; ++k) {
          const int64_t element = index + static_cast<int64_t>(k);
          // The one-by-one reference first tries to extend the column's current run and falls back
          // to copying the element only when extend_run refuses.
          if (!single.extend_run(input->array, element, kind)) single.append_element(data, element, kind);
        }
        where += " +" + std::to_string(count);
        index += static_cast<int64_t>(count);
        // A gap means the next range does not continue the previous one, so a run must not span
        // it. The index may pass `end`, which simply ends the loop.
        if (random() % 3 == 0) index += static_cast<int64_t>(1 + random() % 4);  // a gap
        // Single values are placed between ranges only in the one-at-a-time mode, because
        // append_element_ranges receives all of an array's ranges in one call.
        if (!at_once && random() % 8 == 0) {
          const int choice = static_cast<int>(random() % 6);
          append_between(bulk, choice);
          append_between(single, choice);
          where += " v" + std::to_string(choice);
        }
      }
      if (at_once) {
        // The reference column already holds these elements; the bulk column receives all of them
        // here, just before the comparison.
        bulk.append_element_ranges(input->array, ranges, kind);
        where += " at once";
      }
      expect_same_columns(bulk, single, where);
      // An ASSERT failing inside expect_same_columns returns only from that helper, so the trial
      // stops here instead of going on with mismatched columns.
      if (testing::Test::HasFatalFailure()) return;
    }
    // The column goes on as it is after the ranges: a missing row and a value.
    bulk.append_null();
    single.append_null();
    // Both columns get the same materialize_run call before the integer, so any difference after
    // it comes from the state the ranges left behind.
    bulk.materialize_run();
    single.materialize_run();
    append_between(bulk, 1);
    append_between(single, 1);
    expect_same_columns(bulk, single, where + " end");
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tarnvel
