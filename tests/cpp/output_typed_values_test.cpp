// Values as the Python objects of output columns, and the float snapping
// that output tables apply.
#include "output/typed_values.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>
#include <cstring>
#include <string>

#include "calendar/civil_date.h"
#include "pyref/python_text.h"
#include "sanitized_cases.h"

namespace tarnvel {
namespace {

struct SnapCase {
  double input;
  double expected;
};

class OutputSnapFloat : public testing::TestWithParam<SnapCase> {};

TEST_P(OutputSnapFloat, GivesTheShortestDecimalWithinTheTolerance) {
  const double snapped = snap_float_to_decimal(GetParam().input);
  EXPECT_EQ(snapped, GetParam().expected) << GetParam().input;
  EXPECT_FALSE(std::signbit(snapped) && snapped == 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSnapFloat,
                         testing::Values(SnapCase{0.1 + 0.2, 0.3}, SnapCase{1.0 / 3.0, 0.333333333333},
                                         SnapCase{2.9999999999999996, 3.0}, SnapCase{-0.0, 0.0},
                                         SnapCase{1e-13, 0.0}, SnapCase{5e-13, 0.0}, SnapCase{1.5e-12, 2e-12},
                                         SnapCase{5e11 + 0.5, 5e11 + 1}, SnapCase{4e11 + 0.7, 4e11 + 1},
                                         SnapCase{0.1, 0.1}, SnapCase{M_PI, 3.14159265359},
                                         SnapCase{-2.675, -2.675}, SnapCase{1.10000000000001, 1.1},
                                         SnapCase{-1e-300, 0.0}, SnapCase{1e300, 1e300},
                                         SnapCase{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}));

TEST(OutputSnapFloat, NonFiniteValuesPassUnchanged) {
  EXPECT_TRUE(std::isnan(snap_float_to_decimal(std::nan(""))));
  EXPECT_EQ(snap_float_to_decimal(INFINITY), INFINITY);
  EXPECT_EQ(snap_float_to_decimal(-INFINITY), -INFINITY);
}

std::string repr(const PyRef& object) {
  PyRef text = PyRef::steal(PyObject_Repr(object.get()));
  return text ? std::string(PyUnicode_AsUTF8(text.get())) : take_python_error_text();
}

Date date(int64_t year, int month, int day) { return *calendar::make_date(year, month, day); }

struct TypedCase {
  const char* label;
  RuntimeValue value;
  std::string expected;  // repr of the object, or the error text
  bool error = false;
};

class OutputTypedValue : public testing::TestWithParam<TypedCase> {};

TEST_P(OutputTypedValue, ConvertsByVariant) {
  auto converted = value_to_python_typed(GetParam().value);
  ASSERT_FALSE(PyErr_Occurred());
  if (GetParam().error) {
    ASSERT_FALSE(converted.ok()) << repr(converted.value());
    EXPECT_EQ(converted.error(), GetParam().expected);
  } else {
    ASSERT_TRUE(converted.ok()) << converted.error();
    EXPECT_EQ(repr(converted.value()), GetParam().expected);
  }
}

RuntimeValue list(std::vector<RuntimeValue> items) { return RuntimeValue(ValueVariant(std::in_place_index<11>, ListValue{std::move(items)})); }
RuntimeValue structure(std::vector<StructField> fields) {
  return RuntimeValue(ValueVariant(std::in_place_index<12>, StructValue{std::move(fields)}));
}
RuntimeValue raw_time(int64_t v, TimeUnit unit) { return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{v, unit})); }
RuntimeValue raw_timestamp(int64_t v) { return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{v, TimeUnit::Nanosecond, {}})); }

RuntimeValue nested(int depth) {
  RuntimeValue value = RuntimeValue::integer(1);
  for (int i = 0; i < depth; ++i) value = list({value});
  return value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTypedValue,
    testing::Values(
        TypedCase{"integer", RuntimeValue::integer(-7), "-7"},
        TypedCase{"unsigned", RuntimeValue::unsigned_int(18446744073709551615ull), "18446744073709551615"},
        TypedCase{"number_snapped", RuntimeValue::number(0.1 + 0.2), "0.3"},
        TypedCase{"decimal", RuntimeValue::decimal("1.50"), "Decimal('1.50')"},
        TypedCase{"text", RuntimeValue::text("caf\xC3\xA9"), "'caf\xC3\xA9'"},
        TypedCase{"bool", RuntimeValue::boolean(true), "True"},
        TypedCase{"date", RuntimeValue::date(date(2024, 2, 29)), "datetime.date(2024, 2, 29)"},
        TypedCase{"datetime_truncates_nanoseconds",
                  RuntimeValue::datetime(DateTime{date(2020, 1, 2), Time{3723, 1999}}),
                  "datetime.datetime(2020, 1, 2, 1, 2, 3, 1)"},
        TypedCase{"time", RuntimeValue::time(Time{86399, 999999999}), "datetime.time(23, 59, 59, 999999)"},
        TypedCase{"null", RuntimeValue::null(), "None"},
        TypedCase{"list", list({RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::text("x")}), "[1, None, 'x']"},
        TypedCase{"struct_snaps_inside_and_keeps_later_duplicate",
                  structure({{"a", RuntimeValue::number(1.10000000000001)}, {"b", RuntimeValue::integer(1)},
                             {"a", RuntimeValue::number(2.0)}}),
                  "{'a': 2.0, 'b': 1}"},
        TypedCase{"raw_timestamp", raw_timestamp(1),
                  "raw timestamp cannot be converted to a Python object without losing its Arrow type", true},
        TypedCase{"raw_time_inside_list", list({RuntimeValue::integer(1), raw_time(1, TimeUnit::Microsecond)}),
                  "raw time cannot be converted to a Python object without losing its Arrow type", true},
        TypedCase{"date_outside_python_range", RuntimeValue::date(date(0, 1, 1)), "ValueError: year 0 is out of range", true},
        TypedCase{"decimal_text_refused", RuntimeValue::decimal("abc"), "InvalidOperation: [<class 'decimal.ConversionSyntax'>]", true},
        TypedCase{"deep_nesting_ends_with_an_error", nested(kMaxTypedValueDepth + 1),
                  "value is nested deeper than " + std::to_string(kMaxTypedValueDepth) + " levels", true},
        TypedCase{"nesting_at_the_limit_converts", nested(kMaxTypedValueDepth),
                  std::string(kMaxTypedValueDepth, '[') + "1" + std::string(kMaxTypedValueDepth, ']')}),
    [](const testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnvel

namespace tarnvel {
namespace {

// The export snaps a column's floats four at a time where the processor
// allows; every value must come out bit for bit as the one-value snap gives
// it: decimals and their neighbours, halves, tiny and huge magnitudes,
// zeros of both signs, NaN and the infinities.
TEST(SnapFloats, FourAtATimeEqualsOneAtATime) {
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 2.5, 0.30000000000000004, 1e-300, -1e-300, 1e-12,
                                1.5e-12, 123456.789, -98765.4321, 1e15, 1e300, -1e300, 1.7976931348623157e308,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                                4503599627370495.5, 9007199254740993.0};
  std::mt19937_64 random(20261212);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 300000; ++i) {
    const int digits = static_cast<int>(random() % 16);
    const double decimal = std::round(unit(random) * std::pow(10.0, 6)) / std::pow(10.0, digits);
    values.push_back(decimal);
    values.push_back(std::nextafter(decimal, 1e300));
    values.push_back(unit(random) * std::pow(10.0, static_cast<double>(random() % 60) - 30.0));
    values.push_back(std::nextafter(std::floor(unit(random) * 1e7) + 0.5, random() % 2 ? 1e300 : -1e300) / 1e3);
  }
  // A long run of whole numbers of every magnitude after those floats with
  // decimals: the first of them meet the two decimals, until the test for
  // whole numbers (skipped in such a column) is taken up again.
  for (int i = 0; i < 40000; ++i) {
    const double whole = std::round(unit(random) * std::pow(10.0, static_cast<double>(random() % 20)));
    values.push_back(i % 997 == 0 ? -std::numeric_limits<double>::infinity() : i % 991 == 0 ? -0.0 : whole);
  }
  std::vector<double> four = values;
  std::vector<double> one = values;
  snap_floats_to_decimal(reinterpret_cast<uint8_t*>(four.data()), four.size(), true);
  snap_floats_to_decimal(reinterpret_cast<uint8_t*>(one.data()), one.size(), false);
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t a, b;
    std::memcpy(&a, &four[i], 8);
    std::memcpy(&b, &one[i], 8);
    ASSERT_EQ(a, b) << std::hexfloat << values[i] << " gave " << four[i] << " and " << one[i];
  }
}

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return bits;
}

// Floats that put the snapping's shortcuts to the test: decimals of every
// number of places at magnitudes from 1e-15 to 1e17, moved to just inside
// and just outside the tolerance (where a power's verdict is closest to
// flipping) and to their neighbouring doubles; floats with many digits;
// whole numbers, halves, zeros of both signs, NaN with a payload, the
// infinities and subnormals.
std::vector<double> hard_floats() {
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, 1e-12, -1e-12, 1.5e-12, 9.99e-13,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(), 4503599627370495.5, 9007199254740993.0};
  // NaN with a payload, negative, and signalling (which arithmetic would
  // make quiet): each must come out bit for bit as it went in.
  for (const uint64_t nan_bits : {0x7ff8000000012345ull, 0xfff8000000000000ull, 0x7ff0000000000001ull,
                                  0xfff4000000000abcull}) {
    double nan;
    std::memcpy(&nan, &nan_bits, 8);
    values.push_back(nan);
  }
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double moves[] = {-0.03, -0.011, -0.0101, -0.0099, -0.001, 0.0, 0.001, 0.0099, 0.0101, 0.011, 0.03};
  for (int i = 0; i < 60000; ++i) {
    const int places = static_cast<int>(random() % 14);
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 33) - 15.0);
    const double decimal = std::round(unit(random) * magnitude * std::pow(10.0, places)) / std::pow(10.0, places);
    const double tolerance = std::fmax(std::fabs(decimal), 1.0) * 1e-12;
    values.push_back(decimal);
    for (double move : moves) {
      const double x = decimal + (1.0 + move) * tolerance * (random() % 2 ? 1.0 : -1.0);
      values.push_back(x);
      values.push_back(std::nextafter(x, 1e308));
      values.push_back(std::nextafter(x, -1e308));
    }
    values.push_back(unit(random) * magnitude);
    values.push_back(static_cast<double>(static_cast<int64_t>(unit(random) * 1e9)) / (7.0 + static_cast<double>(random() % 9)));
  }
  // Halves of a unit of the power tried, where rounding half away from zero
  // and rounding to even part: exact binary fractions (x * 10^k is often a
  // tie exactly) and (n + 1/2) / 10^k, with their neighbours.
  for (size_t i = 0; i < testing_support::cases_to_run(20000); ++i) {
    const double binary = std::ldexp(static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000),
                                     -static_cast<int>(1 + random() % 24));
    const int places = static_cast<int>(random() % 14);
    const double half = (std::floor(unit(random) * std::pow(10.0, static_cast<double>(random() % 16))) + 0.5) /
                        std::pow(10.0, places);
    for (double x : {binary, half}) {
      values.push_back(x);
      values.push_back(std::nextafter(x, 1e308));
      values.push_back(std::nextafter(x, -1e308));
    }
  }
  // x * 10^k near 2^52 and 2^53, where the rounding leaves the fraction
  // behind; subnormals and huge magnitudes with random digits.
  for (int places = 0; places < 14; ++places) {
    for (const double whole : {4503599627370496.0, 9007199254740992.0}) {
      for (int step = -40; step <= 40; ++step) {
        const double near = (whole + step * 0.5) / std::pow(10.0, places);
        values.push_back(near);
        values.push_back(-near);
      }
    }
  }
  for (int i = 0; i < 5000; ++i) {
    values.push_back(std::numeric_limits<double>::denorm_min() * static_cast<double>(random() % (uint64_t{1} << 52)) *
                     (random() % 2 ? 1.0 : -1.0));
    values.push_back(std::ldexp(1.0 + unit(random), 900 + static_cast<int>(random() % 123)));
    values.push_back(std::ldexp(unit(random), -1000 + static_cast<int>(random() % 960)));
  }
  // Floats like the export benchmark's: 24-bit whole numbers over 7 .. 16,
  // whole, with few decimals or with many, mixed in every run of eight.
  for (int i = 0; i < 40000; ++i) {
    values.push_back(static_cast<double>(random() & 0xFFFFFF) / static_cast<double>(7 + i % 10));
  }
  // Decimals moved off by small parts of the tolerance: floats whose first
  // passing power lies well below the powers the vector forms judge, which
  // must give the decimal of that first power.
  for (size_t i = 0; i < testing_support::cases_to_run(20000); ++i) {
    const int places = static_cast<int>(random() % 12);
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 18) - 6.0);
    const double decimal = std::round(unit(random) * magnitude * std::pow(10.0, places)) / std::pow(10.0, places);
    const double tolerance = std::fmax(std::fabs(decimal), 1.0) * 1e-12;
    for (const double part : {0.9 / 64, 1.0 / 64, 1.1 / 64, 0.2, 0.5})
      values.push_back(decimal + part * tolerance * (random() % 2 ? 1.0 : -1.0));
  }
  // Magnitudes where the power from which every decimal passes changes:
  // where max(|x|, 1) * 1e-12 * 10^k crosses 0.506 (found bit for bit),
  // and 0.0506, 0.00506 and 39.5 (where the four-wide form's bound stops
  // serving a float as k, L + 1 or L + 2), 0.5003, 0.05003 and 0.4998
  // (where its two-decimal shortcut stops serving one), and where a binary exponent's
  // range begins, with their neighbouring doubles. Each comes in a run of ten beside floats whose bound lies one
  // or two above or below, with few decimals (some off by nearly the
  // tolerance), whole, and NaN, so that every run fills a vector or two
  // with a mixture.
  std::vector<double> edges;
  constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13};
  for (const double power : kPowers) {
    for (const double product : {0.506, 0.0506, 0.00506, 39.5, 0.5003, 0.05003, 0.4998}) {
      uint64_t low = bits_of(1.0), high = bits_of(1e16);
      while (low < high) {  // the first double from which the product reaches it
        const uint64_t middle = low + (high - low) / 2;
        double at;
        std::memcpy(&at, &middle, 8);
        if (at * 1e-12 * power >= product) high = middle;
        else low = middle + 1;
      }
      double edge;
      std::memcpy(&edge, &low, 8);
      if (edge > 1.0) edges.push_back(edge);
    }
  }
  for (int e = 0; e <= 46; ++e) edges.push_back(std::ldexp(1.0, e));
  for (const double edge : edges) {
    for (int step = -3; step <= 3; ++step) {
      double x = edge;
      for (int k = 0; k < std::abs(step); ++k) x = std::nextafter(x, step < 0 ? 0.0 : 1e308);
      const double decimal = std::round(x * 1000) / 1000;
      const double tolerance = std::fmax(std::fabs(decimal), 1.0) * 1e-12;
      values.insert(values.end(), {x, -x * 3.0, std::round(x * 100) / 100, x * 10.0 + 1.0 / 3.0, x / 10.0 + 1.0 / 7.0,
                                   x * 100.0 + 0.1, std::floor(x), std::numeric_limits<double>::quiet_NaN(),
                                   decimal + 0.999 * tolerance, decimal - 0.5 * tolerance});
    }
  }
  // Runs of 1 to 20 whole numbers, floats with few decimals and floats with
  // many digits one after another, so that the vector forms switch between
  // their ways of choosing powers (and meet runs with no fraction).
  for (size_t run = 0; run < testing_support::cases_to_run(4000); ++run) {
    const uint64_t shape = random() % 3;
    const int length = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < length; ++k) {
      const double whole = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000);
      const double few = std::round(unit(random) * 1e5) / 100.0;
      const double many = static_cast<double>(random() & 0xFFFFFF) / (double(0x1000000) / 10.0) * 2.0 +
                          static_cast<double>(static_cast<int>(random() % 11) - 5);
      values.push_back(shape == 0 ? whole : shape == 1 ? few : many);
    }
  }
  // Runs of floats of one magnitude after another, from 10^-3 to 10^13 and
  // in no order, so that the four-wide form's bound, kept from four to
  // four, meets floats it serves as k, as k, L + 1 or L + 2, or not at all
  // (and changes): decimals of up to 7 places, off by nearly the tolerance
  // and by half of it, floats with many digits, whole numbers; now and
  // then an infinity.
  for (int run = 0; run < 6000; ++run) {
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 17) - 3.0 + unit(random));
    const int length = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) {
      const double scale = std::pow(10.0, static_cast<double>(random() % 8));
      const double decimal = std::round(unit(random) * magnitude * scale) / scale;
      const double tolerance = std::fmax(std::fabs(decimal), 1.0) * 1e-12;
      switch (random() % 5) {
        case 0: values.push_back(decimal + 0.999 * tolerance * (random() % 2 ? 1.0 : -1.0)); break;
        case 1: values.push_back(decimal + 0.5 * tolerance * (random() % 2 ? 1.0 : -1.0)); break;
        case 2: values.push_back(unit(random) * magnitude); break;
        case 3: values.push_back(std::round(unit(random) * magnitude)); break;
        default: values.push_back(decimal); break;
      }
      if (random() % 400 == 0) values.push_back(std::numeric_limits<double>::infinity());
    }
  }
  // Long stretches of floats of one bound (many digits, few decimals, off
  // by nearly the tolerance) after stretches that mix magnitudes some 3 to
  // 3000 times apart, and stretches of whole numbers and infinities, so
  // that the four-wide form switches between its ways of choosing powers
  // after it has settled into one, in the middle of a stretch.
  for (int stretch = 0; stretch < 400; ++stretch) {
    const int shape = stretch % 4;
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 8) - 1.0);
    for (int k = 0; k < 64 + static_cast<int>(random() % 400); ++k) {
      const double spread = shape == 1 ? std::pow(10.0, static_cast<double>(random() % 4)) : 1.0;
      const double x = (0.5 + unit(random)) * magnitude * spread;
      const double decimal = std::round(x * 1e4) / 1e4;
      const double tolerance = std::fmax(std::fabs(decimal), 1.0) * 1e-12;
      switch (shape == 3 ? 3 : random() % 3) {
        case 0: values.push_back(x); break;
        case 1: values.push_back(decimal + 0.995 * tolerance * (random() % 2 ? 1.0 : -1.0)); break;
        case 2: values.push_back(decimal + 1.005 * tolerance * (random() % 2 ? 1.0 : -1.0)); break;
        default:
          values.push_back(random() % 50 == 0 ? -std::numeric_limits<double>::infinity() : std::round(x * 1e6));
          break;
      }
    }
  }
  return values;
}

// Every width gives the one-value function's floats, bit for bit, in place
// and from one place into another; and says that floats stay exactly where
// every one of them does.
class SnapFloatsOrder : public testing::TestWithParam<bool> {};

// In the order made and shuffled, so that floats of every shape meet in one
// vector (the vector forms settle some lanes by shortcuts and search for
// the others).
TEST_P(SnapFloatsOrder, EveryWidthEqualsOneAtATime) {
  std::vector<double> values = hard_floats();
  if (GetParam()) std::shuffle(values.begin(), values.end(), std::mt19937_64(29));
  std::vector<double> expected(values.size());
  for (size_t i = 0; i < values.size(); ++i) expected[i] = snap_float_to_decimal(values[i]);
  for (const SnapWidth width : {SnapWidth::Widest, SnapWidth::Four, SnapWidth::One}) {
    std::vector<double> copied(values.size());
    snap_floats_to_decimal(reinterpret_cast<const uint8_t*>(values.data()), reinterpret_cast<uint8_t*>(copied.data()),
                           values.size(), width);
    std::vector<double> in_place = values;
    snap_floats_to_decimal(reinterpret_cast<const uint8_t*>(in_place.data()),
                           reinterpret_cast<uint8_t*>(in_place.data()), in_place.size(), width);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(bits_of(copied[i]), bits_of(expected[i])) << std::hexfloat << values[i] << " width "
                                                          << static_cast<int>(width);
      ASSERT_EQ(bits_of(in_place[i]), bits_of(expected[i])) << std::hexfloat << values[i];
    }
    // Stretches of 1 to 40 floats, some with every float staying.
    std::mt19937_64 random(5);
    for (size_t start = 0; start + 40 < values.size(); start += 1 + random() % 40) {
      const size_t count = 1 + random() % 40;
      std::vector<double> stretch;
      for (size_t k = 0; k < count; ++k) {
        const size_t at = start + k;
        // Mostly floats that stay, so that whole stretches do.
        stretch.push_back(random() % 8 == 0 || bits_of(expected[at]) == bits_of(values[at]) ? values[at] : expected[at]);
      }
      bool stays = true;
      for (double x : stretch) stays &= bits_of(snap_float_to_decimal(x)) == bits_of(x);
      ASSERT_EQ(floats_stay_snapped(reinterpret_cast<const uint8_t*>(stretch.data()), stretch.size(), width), stays)
          << "stretch at " << start << " width " << static_cast<int>(width);
      // The floats as made, snapped alone: those past the last whole vector
      // (none to all but one) are snapped one at a time.
      std::vector<double> snapped(count);
      snap_floats_to_decimal(reinterpret_cast<const uint8_t*>(values.data() + start),
                             reinterpret_cast<uint8_t*>(snapped.data()), count, width);
      for (size_t k = 0; k < count; ++k)
        ASSERT_EQ(bits_of(snapped[k]), bits_of(expected[start + k]))
            << std::hexfloat << values[start + k] << " in a stretch of " << count << " width "
            << static_cast<int>(width);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SnapFloatsOrder, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Shuffled" : "AsMade"; });

// A column of floats and integers exports the integers as the doubles it
// holds, snapped with the floats: both snaps must leave every integer of
// magnitude up to 2^53 as it is (the cells of such a column convert them
// without snapping).
TEST(SnapFloats, IntegersThatFitADoubleStayAsTheyAre) {
  constexpr int64_t kLimit = int64_t{1} << 53;
  std::vector<int64_t> integers = {0, 1, -1, 2, 7, -9, 10, 999999999999, 1000000000001, 123456789012345,
                                   kLimit, -kLimit, kLimit - 1, 1 - kLimit, kLimit - 2, kLimit / 2 + 1};
  std::mt19937_64 random(53);
  for (int i = 0; i < 200000; ++i) {
    const int bits = static_cast<int>(random() % 54);
    int64_t integer = static_cast<int64_t>(random() & ((uint64_t{1} << bits) - 1));
    if (random() % 2) integer = -integer;
    integers.push_back(integer);
  }
  std::vector<double> values;
  for (int64_t integer : integers) values.push_back(static_cast<double>(integer));
  for (const bool vectorised : {true, false}) {
    std::vector<double> snapped = values;
    snap_floats_to_decimal(reinterpret_cast<uint8_t*>(snapped.data()), snapped.size(), vectorised);
    for (size_t i = 0; i < values.size(); ++i) {
      uint64_t a, b;
      std::memcpy(&a, &snapped[i], 8);
      std::memcpy(&b, &values[i], 8);
      ASSERT_EQ(a, b) << integers[i] << (vectorised ? " four at a time" : " one at a time");
      ASSERT_EQ(static_cast<int64_t>(snapped[i]), integers[i]);
    }
  }
}

}  // namespace
}  // namespace tarnvel
