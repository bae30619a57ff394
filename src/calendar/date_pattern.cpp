/*
 * Formats and parses dates, times and datetimes with strftime-like patterns built from %Y, %m, %d,
 * %H, %M, %S and %%; formatting also has %y. Formatting walks the pattern in append_fields and
 * writes each directive from a CivilDate or Time; a directive whose value is absent writes
 * nothing. Parsing walks the pattern in parse_fields and collects numbers into ParsedFields, and
 * date_of and time_of then check them. Each public entry first tries its usual ISO pattern on
 * fixed-width text, writing or reading it directly, and falls back to the general walk otherwise.
 * A leap second is held as second 59 with at least a second of nanoseconds, and it is written and
 * read as second 60.
 */
#include "calendar/date_pattern.h"

#include <cstdint>

#include "calendar/civil_date.h"
#include "unicode/unicode_text.h"

namespace tarnvel::calendar {

namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// Digits are collected in reverse order, and 24 bytes hold the 20 digits of any uint64_t. A value
// wider than `width` is written whole: 7 with width 2 gives "07", and 12345 with width 4 gives
// "12345".
void append_padded(std::string& out, uint64_t value, size_t width) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void append_year(std::string& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<uint64_t>(year), 4);
    return;
  }
  // Outside 0..9999 a sign is always written, so 10000 gives "+10000" and -5 gives "-0005".
  out.push_back(year < 0 ? '-' : '+');
  // Negating in unsigned arithmetic avoids signed overflow for the most negative year.
  const uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  append_padded(out, magnitude, 4);
}

void append_fields(std::string& out, const CivilDate* date, const Time* time, std::string_view pattern) {
  out.reserve(out.size() + pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A '%' that ends the pattern is copied literally.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char field = pattern[++i];
    switch (field) {
      case 'Y':
        if (date) append_year(out, date->year);
        break;
      case 'y':
        // Shifting by 100 before the second modulo maps negative years into 0..99: -5 gives -5 +
        // 100 = 95.
        if (date) append_padded(out, static_cast<uint64_t>(((date->year % 100) + 100) % 100), 2);
        break;
      case 'm':
        if (date) append_padded(out, date->month, 2);
        break;
      case 'd':
        if (date) append_padded(out, date->day, 2);
        break;
      case 'H':
        if (time) append_padded(out, time->seconds / 3600, 2);
        break;
      case 'M':
        if (time) append_padded(out, time->seconds / 60 % 60, 2);
        break;
      case 'S':
        // A leap second is held as second 59 with a nanosecond count of a second or more.
        if (time) append_padded(out, time->seconds % 60 + (time->nanos >= kNanosPerSecond ? 1 : 0), 2);
        break;
      case '%':
        out.push_back('%');
        break;
      // An unknown directive is written as it stands, so "%q" stays "%q".
      default:
        out.push_back('%');
        out.push_back(field);
        break;
    }
  }
}

// Each field stays empty until its directive is read; if a pattern repeats a directive, the later
// value overwrites the earlier one.
struct ParsedFields {
  std::optional<int64_t> year, month, day, hour, minute, second;
};

void skip_white_space(std::string_view text, size_t& pos) {
  while (pos < text.size()) {
    size_t next = pos;
    // Whole code points are decoded, so multi-byte white space is skipped as well.
    if (!unicode::is_white_space(unicode::decode_next(text, next))) return;
    pos = next;
  }
}

// Reads 1..max_digits decimal digits (max_digits 0: no limit, but a value
// beyond any calendar field fails).
std::optional<int64_t> read_digits(std::string_view text, size_t& pos, size_t max_digits) {
  const size_t start = pos;
  int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
         (max_digits == 0 || pos - start < max_digits)) {
    // Checking before the multiply caps the value near 10^9, so the unbounded year read cannot
    // overflow int64_t.
    if (value > 100'000'000) return std::nullopt;  // far beyond every field's range
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  // No digit at all is a failure; `pos` is left where it was.
  if (pos == start) return std::nullopt;
  return value;
}

bool parse_fields(std::string_view text, std::string_view pattern, ParsedFields& fields) {
  size_t pos = 0;
  size_t p = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '%' && p + 1 < pattern.size()) {
      const char field = pattern[p + 1];
      p += 2;
      if (field == '%') {
        if (pos >= text.size() || text[pos] != '%') return false;
        ++pos;
        continue;
      }
      std::optional<int64_t>* target = nullptr;
      // %Y reads up to four digits and other fields up to two, so "20240" under "%Y" reads 2024
      // and leaves the "0" for the rest of the pattern.
      size_t width = 2;
      switch (field) {
        case 'Y': target = &fields.year; width = 4; break;
        case 'm': target = &fields.month; break;
        case 'd': target = &fields.day; break;
        case 'H': target = &fields.hour; break;
        case 'M': target = &fields.minute; break;
        case 'S': target = &fields.second; break;
        default: return false;
      }
      // White space before a number is skipped, so " 5" matches %d.
      skip_white_space(text, pos);
      std::optional<int64_t> value;
      // A signed year reads any number of digits: "-0044" gives -44 and "+262142" gives 262142.
      if (field == 'Y' && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        ++pos;
        value = read_digits(text, pos, 0);
        if (value && negative) value = -*value;
      } else {
        value = read_digits(text, pos, width);
      }
      if (!value) return false;
      *target = value;
      continue;
    }
    size_t next = p;
    const char32_t pattern_char = unicode::decode_next(pattern, next);
    // One white-space character in the pattern matches any run of white space in the text,
    // including none.
    if (unicode::is_white_space(pattern_char)) {
      skip_white_space(text, pos);
      p = next;
      continue;
    }
    // Other pattern characters are matched byte by byte, so a multi-byte character is compared
    // over successive iterations.
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    ++p;
  }
  // Text left over after the pattern is used up makes the parse fail.
  return pos == text.size();
}

std::optional<Date> date_of(const ParsedFields& fields) {
  // All three fields are required; make_date then rejects out-of-range years and days that do not
  // exist.
  if (!fields.year || !fields.month || !fields.day) return std::nullopt;
  return make_date(*fields.year, *fields.month, *fields.day);
}

std::optional<Time> time_of(const ParsedFields& fields) {
  if (!fields.hour || !fields.minute) return std::nullopt;
  const int64_t second = fields.second.value_or(0);
  // Parsed fields are never negative, so only the upper bounds are checked, and seconds default to
  // 0 when %S is absent.
  if (*fields.hour > 23 || *fields.minute > 59 || second > 60) return std::nullopt;
  const bool leap = second == 60;
  // "23:59:60" becomes seconds 86399 with kNanosPerSecond nanoseconds.
  const auto seconds = static_cast<uint32_t>(*fields.hour * 3600 + *fields.minute * 60 + (leap ? 59 : second));
  return Time{seconds, leap ? kNanosPerSecond : 0u};
}

// Two digits of a field below 100 at `at`.
void put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void append_date(std::string& out, Date date, std::string_view pattern) {
  const CivilDate civil = civil_from_date(date);
  // Only years 0..9999 take the fixed-width path; any other year needs a sign and goes through
  // append_fields. For 2024 the halves are 20 and 24.
  if (pattern == "%Y-%m-%d" && civil.year >= 0 && civil.year <= 9999) {
    // The usual pattern and years, written in place.
    const unsigned year = static_cast<unsigned>(civil.year);
    char text[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
    put_two_digits(text, year / 100);
    put_two_digits(text + 2, year % 100);
    put_two_digits(text + 5, civil.month);
    put_two_digits(text + 8, civil.day);
    out.append(text, sizeof text);
    return;
  }
  append_fields(out, &civil, nullptr, pattern);
}

void append_time(std::string& out, Time time, std::string_view pattern) {
  // Below 86400 the hour is at most 23, so every field fits put_two_digits; other values take the
  // general walk.
  if (pattern == "%H:%M:%S" && time.seconds < 86400) {
    // The usual pattern, written in place (a leap second, held as second
    // 59 with a second or more of nanoseconds, is written as 60).
    char text[8] = {'0', '0', ':', '0', '0', ':', '0', '0'};
    put_two_digits(text, time.seconds / 3600);
    put_two_digits(text + 3, time.seconds / 60 % 60);
    put_two_digits(text + 6, time.seconds % 60 + (time.nanos >= kNanosPerSecond ? 1 : 0));
    out.append(text, sizeof text);
    return;
  }
  append_fields(out, nullptr, &time, pattern);
}

// No fixed-width path here: the date and time are always written through the general walk.
void append_datetime(std::string& out, DateTime value, std::string_view pattern) {
  const CivilDate civil = civil_from_date(value.date);
  append_fields(out, &civil, &value.time, pattern);
}

std::string format_date(Date date, std::string_view pattern) {
  std::string out;
  append_date(out, date, pattern);
  return out;
}

std::string format_time(Time time, std::string_view pattern) {
  std::string out;
  append_time(out, time, pattern);
  return out;
}

std::string format_datetime(DateTime value, std::string_view pattern) {
  std::string out;
  append_datetime(out, value, pattern);
  return out;
}

namespace {

// Whether text[at, at + count) are decimal digits; their value.
bool digits_at(std::string_view text, size_t at, size_t count, int64_t& value) {
  // Callers check the text's size first, so the bytes read here are always inside it.
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<Date> parse_date(std::string_view text, std::string_view pattern) {
  // The shape nearly every such text has, four digits, two and two between
  // dashes, read without walking the pattern: the same fields the walk
  // reads from it.
  if (pattern == "%Y-%m-%d" && text.size() == 10 && text[4] == '-' && text[7] == '-') {
    int64_t year = 0, month = 0, day = 0;
    // If the digits pass, make_date's answer is returned directly, and an impossible date such as
    // 2023-02-30 gives nothing without a second walk; a non-digit such as "2024-0a-01" falls
    // through to parse_fields, which also fails on it.
    if (digits_at(text, 0, 4, year) && digits_at(text, 5, 2, month) && digits_at(text, 8, 2, day))
      return make_date(year, month, day);
  }
  ParsedFields fields;
  if (!parse_fields(text, pattern, fields)) return std::nullopt;
  return date_of(fields);
}

std::optional<Time> parse_time(std::string_view text, std::string_view pattern) {
  // The shapes nearly every such text has, two digits for each field
  // between colons, read without walking the pattern.
  ParsedFields fields;
  int64_t hour = 0, minute = 0, second = 0;
  // A second of 60 is accepted here too, and time_of turns it into a leap second.
  if (pattern == "%H:%M:%S" && text.size() == 8 && text[2] == ':' && text[5] == ':' &&
      digits_at(text, 0, 2, hour) && digits_at(text, 3, 2, minute) && digits_at(text, 6, 2, second)) {
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
    return time_of(fields);
  }
  // Without %S the seconds are left empty, and time_of treats them as 0.
  if (pattern == "%H:%M" && text.size() == 5 && text[2] == ':' && digits_at(text, 0, 2, hour) &&
      digits_at(text, 3, 2, minute)) {
    fields.hour = hour;
    fields.minute = minute;
    return time_of(fields);
  }
  if (!parse_fields(text, pattern, fields)) return std::nullopt;
  return time_of(fields);
}

std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern) {
  ParsedFields fields;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (pattern == "%Y-%m-%dT%H:%M:%S" && text.size() == 19 && text[4] == '-' && text[7] == '-' &&
      text[10] == 'T' && text[13] == ':' && text[16] == ':' && digits_at(text, 0, 4, year) &&
      digits_at(text, 5, 2, month) && digits_at(text, 8, 2, day) && digits_at(text, 11, 2, hour) &&
      digits_at(text, 14, 2, minute) && digits_at(text, 17, 2, second)) {
    // The fixed-width fields go through the same checks in date_of and time_of as the walked ones.
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
  } else if (!parse_fields(text, pattern, fields)) {
    return std::nullopt;
  }
  const std::optional<Date> date = date_of(fields);
  const std::optional<Time> time = time_of(fields);
  // Both halves are required, so a pattern without %H and %M can never yield a DateTime.
  if (!date || !time) return std::nullopt;
  return DateTime{*date, *time};
}

}  // namespace tarnvel::calendar
