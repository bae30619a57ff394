#include "expressions/functions/number_formatting.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "expressions/conversions.h"
#include "support/internal_failure.h"

namespace tarnvel {
namespace {

std::optional<uint64_t> parse_unsigned_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The largest finite double has 309 integer digits; with the sign, the
// point and the decimals that bounds every text.
constexpr size_t kMaxIntegerDigits = 309;

constexpr uint64_t kPowersOfTen[20] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL,
                                       10000000000000000ULL,
                                       100000000000000000ULL,
                                       1000000000000000000ULL,
                                       10000000000000000000ULL};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of `value`, written so that they end just before
// `end`; the first of them.
char* write_digits_before(char* end, uint64_t value) {
  while (value >= 100) {
    const uint64_t pair = value % 100;
    value /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * value, 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

// The fixed-point texts the fast path writes: at most 20 integer digits
// (with 6 commas between their groups), the sign, the point and 9
// decimals.
constexpr unsigned kMostFastDecimals = 9;
using FastText = std::array<char, 48>;

// |x| * 10^decimals rounded to a whole number, ties to even, computed from
// the exact binary value of x (m * 2^e, m below 2^53): the number whose
// digits std::to_chars writes with that precision. nullopt where it is
// 2^64 or more (the caller then asks to_chars). x is finite and decimals
// at most kMostFastDecimals, so m * 10^decimals stays below 2^83.
std::optional<uint64_t> scaled_magnitude(double x, unsigned decimals) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const unsigned biased_exponent = static_cast<unsigned>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;  // zero and the subnormals
  if (biased_exponent != 0) {
    m |= uint64_t{1} << 52;
    e = static_cast<int>(biased_exponent) - 1075;
  }
  // m * 2^e below 2^64 needs e at most 11.
  if (e > 11) return std::nullopt;
  const uint64_t power = kPowersOfTen[decimals];
  if (e < 0) {
    const unsigned shift = static_cast<unsigned>(-e);
    uint64_t product;
    if (shift < 64 && !__builtin_mul_overflow(m, power, &product)) {
      // The usual case in 64 bits: a number of moderate size, whose scaled
      // significand fits a word.
      const uint64_t quotient = product >> shift;
      const uint64_t remainder = product & ((uint64_t{1} << shift) - 1);
      const uint64_t half = uint64_t{1} << (shift - 1);
      return quotient + ((remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0);
    }
    // m * 10^decimals is below 2^83, so at a shift of 84 or more it is
    // below half a unit: it rounds to zero.
    if (shift >= 84) return 0;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * power;
    const unsigned __int128 quotient = scaled >> shift;
    const unsigned __int128 remainder = scaled - (quotient << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    const unsigned __int128 rounded =
        quotient + ((remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0);
    if ((rounded >> 64) != 0) return std::nullopt;
    return static_cast<uint64_t>(rounded);
  }
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(m) * power) << e;
  if ((scaled >> 64) != 0) return std::nullopt;
  return static_cast<uint64_t>(scaled);
}

// The integer digits of `value` ending just before `end`, with ','
// between each group of three where kGrouped; the first of them.
template <bool kGrouped>
char* write_integer_before(char* end, uint64_t value) {
  if constexpr (kGrouped) {
    while (value >= 1000) {
      const uint64_t group = value % 1000;
      value /= 1000;
      end -= 3;
      end[0] = static_cast<char>('0' + group / 100);
      std::memcpy(end + 1, kDigitPairs + 2 * (group % 100), 2);
      *--end = ',';
    }
  }
  return write_digits_before(end, value);
}

template <bool kGrouped, unsigned kDecimals>
char* write_scaled(char* end, uint64_t scaled) {
  if constexpr (kDecimals > 0) {
    uint64_t fraction = scaled % kPowersOfTen[kDecimals];
    scaled /= kPowersOfTen[kDecimals];
    for (unsigned i = 0; i + 2 <= kDecimals; i += 2) {
      end -= 2;
      std::memcpy(end, kDigitPairs + 2 * (fraction % 100), 2);
      fraction /= 100;
    }
    if constexpr (kDecimals % 2 == 1) *--end = static_cast<char>('0' + fraction);
    *--end = '.';
  }
  return write_integer_before<kGrouped>(end, scaled);
}

// fixed_point_text (with ',' between each group of three integer digits
// where kGrouped: comma_grouped_text) of the values the fast path takes
// (NaN, the infinities, and finite values with at most kMostFastDecimals
// decimals whose scaled magnitude is below 2^64), written at the end of
// `text`; nullopt for any other.
template <bool kGrouped>
std::optional<std::string_view> fast_fixed_point(double x, uint64_t decimals, FastText& text) {
  if (std::isnan(x)) return std::string_view("NaN");
  if (std::isinf(x)) return std::string_view(x < 0 ? "-inf" : "inf");
  if (decimals > kMostFastDecimals) return std::nullopt;
  const std::optional<uint64_t> scaled = scaled_magnitude(x, static_cast<unsigned>(decimals));
  if (!scaled) return std::nullopt;
  char* const end = text.data() + text.size();
  char* begin = end;
  // The division by the power of ten is by a constant in each case.
  switch (decimals) {
    case 0: begin = write_scaled<kGrouped, 0>(end, *scaled); break;
    case 1: begin = write_scaled<kGrouped, 1>(end, *scaled); break;
    case 2: begin = write_scaled<kGrouped, 2>(end, *scaled); break;
    case 3: begin = write_scaled<kGrouped, 3>(end, *scaled); break;
    case 4: begin = write_scaled<kGrouped, 4>(end, *scaled); break;
    case 5: begin = write_scaled<kGrouped, 5>(end, *scaled); break;
    case 6: begin = write_scaled<kGrouped, 6>(end, *scaled); break;
    case 7: begin = write_scaled<kGrouped, 7>(end, *scaled); break;
    case 8: begin = write_scaled<kGrouped, 8>(end, *scaled); break;
    default: begin = write_scaled<kGrouped, 9>(end, *scaled); break;
  }
  // A negative value keeps its sign, also where it rounds to zero (-0.0
  // included), as to_chars writes it.
  if (std::signbit(x)) *--begin = '-';
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// The exact decimal expansion by std::to_chars, appended to `out`.
void append_fixed_point_by_to_chars(std::string& out, double x, uint64_t decimals) {
  if (decimals > kMaxFormatDecimals) internal_failure("fixed-point decimals beyond the format limit");
  const size_t capacity = kMaxIntegerDigits + 3 + static_cast<size_t>(decimals);
  const auto write = [&](char* first) {
    const auto [end, error] =
        std::to_chars(first, first + capacity, x, std::chars_format::fixed, static_cast<int>(decimals));
    if (error != std::errc()) internal_failure("fixed-point text does not fit its buffer");
    return static_cast<size_t>(end - first);
  };
  // The usual short decimal counts are written on the stack and appended.
  constexpr size_t kStackCapacity = 512;
  if (capacity <= kStackCapacity) {
    char buffer[kStackCapacity];
    out.append(buffer, write(buffer));
    return;
  }
  const size_t start = out.size();
  out.resize(start + capacity);
  out.resize(start + write(out.data() + start));
}

// A fixed-point text (with the fast path where it applies, else in
// `storage`), for the formats that rework it.
std::string_view fixed_point_view(double x, uint64_t decimals, FastText& fast, std::string& storage) {
  if (const std::optional<std::string_view> text = fast_fixed_point<false>(x, decimals, fast)) return *text;
  append_fixed_point_by_to_chars(storage, x, decimals);
  return storage;
}

}  // namespace

std::optional<WidthDecimals> parse_width_decimals(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view width_part = text.substr(0, point);
  const std::optional<uint64_t> width = parse_unsigned_part(width_part);
  if (!width) return std::nullopt;
  WidthDecimals result{*width, std::nullopt};
  if (point != std::string_view::npos) {
    const std::string_view decimals_part = text.substr(point + 1);
    if (!decimals_part.empty()) {
      result.decimals = parse_unsigned_part(decimals_part);
      if (!result.decimals) return std::nullopt;
    }
  }
  return result;
}

void append_fixed_point_text(std::string& out, double x, uint64_t decimals) {
  FastText fast;
  if (const std::optional<std::string_view> text = fast_fixed_point<false>(x, decimals, fast)) {
    out.append(*text);
    return;
  }
  append_fixed_point_by_to_chars(out, x, decimals);
}

std::string fixed_point_text(double x, uint64_t decimals) {
  std::string text;
  append_fixed_point_text(text, x, decimals);
  return text;
}

void append_comma_grouped_text(std::string& out, double x, uint64_t decimals) {
  FastText fast;
  if (const std::optional<std::string_view> text = fast_fixed_point<true>(x, decimals, fast)) {
    out.append(*text);
    return;
  }
  std::string fixed;
  append_fixed_point_by_to_chars(fixed, x, decimals);
  std::string_view rest = fixed;
  if (!rest.empty() && rest.front() == '-') {
    out.push_back('-');
    rest.remove_prefix(1);
  }
  const size_t point = rest.find('.');
  const std::string_view integer_part = rest.substr(0, point);
  const size_t commas = integer_part.empty() ? 0 : (integer_part.size() - 1) / 3;
  out.reserve(out.size() + rest.size() + commas);
  // The digits before the first comma, then groups of three.
  size_t group = integer_part.size() - 3 * commas;
  out.append(integer_part.substr(0, group));
  for (; group < integer_part.size(); group += 3) {
    out.push_back(',');
    out.append(integer_part.substr(group, 3));
  }
  if (point != std::string_view::npos) out.append(rest.substr(point));
}

std::string comma_grouped_text(double x, uint64_t decimals) {
  std::string text;
  append_comma_grouped_text(text, x, decimals);
  return text;
}

void append_zero_padded_text(std::string& out, double x, uint64_t width, uint64_t decimals) {
  FastText fast;
  std::string storage;
  std::string_view digits = fixed_point_view(x, decimals, fast, storage);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const uint64_t used = digits.size() + (negative ? 1 : 0);
  const uint64_t zeros = width > used ? width - used : 0;
  // A short text is put together on the stack and appended at once.
  char padded[2 * sizeof(FastText)];
  if (used + zeros <= sizeof padded) {
    char* p = padded;
    if (negative) *p++ = '-';
    std::memset(p, '0', zeros);
    std::memcpy(p + zeros, digits.data(), digits.size());
    out.append(padded, used + zeros);
    return;
  }
  out.reserve(out.size() + used + zeros);
  if (negative) out.push_back('-');
  out.append(zeros, '0');
  out.append(digits);
}

void append_best_number_text(std::string& out, double x) {
  constexpr double kWholeTolerance = 0x1p-52;
  if (std::fabs(x - std::trunc(x)) < kWholeTolerance) {
    append_fixed_point_text(out, x, 0);
    return;
  }
  append_number_text(out, x);
}

std::string best_number_text(double x) {
  std::string text;
  append_best_number_text(text, x);
  return text;
}

}  // namespace tarnvel
