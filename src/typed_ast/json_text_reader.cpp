/*
 * Parses JSON text with a single cursor, index_, that every method advances: skip_white_space
 * peeks without taking, while eat and the scalar readers take bytes. Containers follow one
 * protocol: enter_level, eat the bracket, loop on has_next_element or has_next_key with a
 * per-container `first` flag, read each value, then leave_level and the closing check. Failure
 * positions come from the cursor. error_here names the last byte taken and error_ahead the next
 * one, so each check picks the byte its message points at by whether it consumed before failing.
 * Numbers become unsigned, signed or float values according to their lexeme and range.
 */
#include "typed_ast/json_text_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a well-formed JSON number lexeme that the float parser found out
// of range lies above the float range (rather than below its smallest
// magnitude): its decimal magnitude is judged from the position of the first
// significant digit and the exponent.
bool lexeme_overflows(std::string_view lexeme) {
  size_t i = 0;
  if (i < lexeme.size() && lexeme[i] == '-') ++i;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  bool after_point = false;
  for (; i < lexeme.size(); ++i) {
    const char c = lexeme[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      // Digits before the point count once the first nonzero digit is seen, and zeros after the
      // point that come before it count down: "123.4" gives 3, while "0.001" gives -2 because its
      // first digit sits at 10^-3.
      if (!significant && c != '0') significant = true;
      if (!after_point && significant) ++magnitude;
      if (after_point && !significant) --magnitude;
    } else {
      break;  // 'e' or 'E'
    }
  }
  if (!significant) return false;
  int64_t exponent = 0;
  if (i < lexeme.size()) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // Accumulation stops once the exponent reaches 10^8, so a very long exponent cannot overflow
      // int64_t yet stays far beyond any double exponent.
      if (exponent < 100000000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // A sum above zero means the value is at least 1, so the out-of-range report was an overflow.
  // "1e400" gives 1 + 400 and overflows, while "1e-400" gives 1 - 400 and is an underflow.
  return magnitude + exponent > 0;
}

}  // namespace

int JsonTextReader::skip_white_space() {
  while (index_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return -1;
}

ReadError JsonTextReader::error_ahead(std::string message) const {
  // Positions are 1-based. With the cursor at 4 the next byte is the fifth and is reported as 5.
  // At the end of the text the last byte's position, the text size, is used instead.
  const size_t k = index_ < text_.size() ? index_ + 1 : text_.size();
  return ReadError{std::move(message), k};
}

ReadStatus JsonTextReader::enter_level() {
  // The decrement comes first, so starting from 128 the 128th unclosed opening reaches 0 and
  // fails, and at most 127 levels nest. The bracket is not eaten yet, so error_ahead names it.
  if (--remaining_depth_ == 0) return make_error(error_ahead("recursion limit exceeded"));
  return {};
}

ReadResult<bool> JsonTextReader::has_next_element(bool& first) {
  const int c = skip_white_space();
  if (c < 0) return make_error(error_ahead("EOF while parsing a list"));
  if (c == ']') return false;
  // The first element is not checked here: anything other than ']' goes on to read_value, which
  // reports what is wrong with it.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return make_error(error_ahead("expected `,` or `]`"));
  eat();
  const int next = skip_white_space();
  // After a taken comma, a ']' or the end of the text is refused before any value is read.
  if (next == ']') return make_error(error_ahead("trailing comma"));
  if (next < 0) return make_error(error_ahead("EOF while parsing a value"));
  return true;
}

ReadResult<bool> JsonTextReader::has_next_key(bool& first) {
  const int c = skip_white_space();
  if (c < 0) return make_error(error_ahead("EOF while parsing an object"));
  if (c == '}') return false;
  if (first) {
    first = false;
    // The first key must open with a quote, which is left in place for read_key.
    if (c == '"') return true;
    return make_error(error_ahead("key must be a string"));
  }
  if (c != ',') return make_error(error_ahead("expected `,` or `}`"));
  eat();
  const int next = skip_white_space();
  if (next == '"') return true;
  if (next == '}') return make_error(error_ahead("trailing comma"));
  if (next < 0) return make_error(error_ahead("EOF while parsing a value"));
  return make_error(error_ahead("key must be a string"));
}

// read_string takes the quote that has_next_key peeked.
ReadResult<std::string> JsonTextReader::read_key() { return read_string(); }

ReadStatus JsonTextReader::read_colon() {
  const int c = skip_white_space();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return make_error(error_ahead("EOF while parsing an object"));
  return make_error(error_ahead("expected `:`"));
}

ReadStatus JsonTextReader::end_array() {
  const int c = skip_white_space();
  if (c == ']') {
    eat();
    return {};
  }
  // After a successful body the next byte is always ']', so the other branches run only when the
  // body failed. Taking the comma and the white space after it moves the position that placed()
  // later gives an unplaced body failure.
  if (c == ',') {
    eat();
    if (skip_white_space() == ']') return make_error(error_ahead("trailing comma"));
    return make_error(error_ahead("trailing characters"));
  }
  if (c < 0) return make_error(error_ahead("EOF while parsing a list"));
  return make_error(error_ahead("trailing characters"));
}

ReadStatus JsonTextReader::end_object() {
  const int c = skip_white_space();
  if (c == '}') {
    eat();
    return {};
  }
  // Unlike end_array, the comma is not taken here.
  if (c == ',') return make_error(error_ahead("trailing comma"));
  if (c < 0) return make_error(error_ahead("EOF while parsing an object"));
  return make_error(error_ahead("trailing characters"));
}

ReadStatus JsonTextReader::end_of_document() {
  // Any byte left after white space, NUL included, is refused.
  if (skip_white_space() >= 0) return make_error(error_ahead("trailing characters"));
  return {};
}

ReadStatus JsonTextReader::read_ident(std::string_view rest) {
  // Each expected byte is taken before it is compared, so a mismatch names the wrong byte itself,
  // and text that ends early gives the EOF message.
  for (char expected : rest) {
    if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a value"));
    const char c = text_[index_++];
    if (c != expected) return make_error(error_here("expected ident"));
  }
  return {};
}

ReadResult<uint32_t> JsonTextReader::read_hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the EOF message names the last
  // byte of the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return make_error(error_here("EOF while parsing a string"));
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    // Each digit is taken before it is checked, so an invalid escape names the bad digit. Digits
    // build the value most significant first, so "00e9" gives 0xE9.
    const int digit = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (digit < 0) return make_error(error_here("invalid escape"));
    n = (n << 4) | static_cast<uint32_t>(digit);
  }
  return n;
}

ReadStatus JsonTextReader::read_escape(std::string& out) {
  if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a string"));
  const char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return make_error(error_here("invalid escape"));
  }
  TV_ASSIGN_OR_RETURN(const uint32_t first, read_hex_escape());
  // A code unit in DC00 to DFFF cannot start a pair and is refused.
  if (first >= 0xDC00 && first <= 0xDFFF) return make_error(error_here("lone leading surrogate in hex escape"));
  // Outside D800 to DFFF the unit is a whole character and is encoded directly.
  if (first < 0xD800 || first > 0xDBFF) {
    unicode::append_utf8(out, first);
    return {};
  }
  // A leading surrogate must be followed directly by a \u escape of a
  // trailing one; the pair makes one character.
  if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a string"));
  if (text_[index_++] != '\\') return make_error(error_here("unexpected end of hex escape"));
  if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a string"));
  if (text_[index_++] != 'u') return make_error(error_here("unexpected end of hex escape"));
  TV_ASSIGN_OR_RETURN(const uint32_t second, read_hex_escape());
  // The second unit must be a trailing one in DC00 to DFFF.
  if (second < 0xDC00 || second > 0xDFFF) return make_error(error_here("lone leading surrogate in hex escape"));
  // Ten bits from each half are placed above 0x10000: D83D and DE00 give ((0x3D << 10) | 0x200) +
  // 0x10000 = 0x1F600.
  unicode::append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return {};
}

ReadResult<std::string> JsonTextReader::read_string() {
  eat();  // the opening quote
  std::string out;
  // start marks the beginning of the current run of raw bytes, which is copied in one piece at the
  // next escape or at the closing quote.
  size_t start = index_;
  while (true) {
    if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      // The closing quote is taken before validation, so a bad byte sequence anywhere in the
      // string is reported at the quote.
      ++index_;
      // Escapes always produce well-formed text; raw bytes may not.
      if (!unicode::is_valid_utf8(out)) return make_error(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      TV_TRY_STATUS(read_escape(out));
      start = index_;
      continue;
    }
    // Raw bytes below 0x20 are refused, and the message names that byte. Bytes from 0x80 up pass
    // here and are judged only by the UTF-8 check.
    if (c < 0x20) {
      ++index_;
      return make_error(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++index_;
  }
}

ReadResult<JsonValue> JsonTextReader::read_number() {
  const size_t start = index_;
  // The caller has peeked '-' or a digit, so index_ is in range here.
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a value"));
  const char lead = text_[index_++];
  uint64_t significand = 0;
  bool overflowed = false;  // integer digits beyond 2^64 - 1: the number is a float
  auto peek = [&]() -> int { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; };
  // A leading zero may not be followed by another digit: "012" fails naming the '1', while "0" and
  // "0.5" pass.
  if (lead == '0') {
    if (is_digit(peek())) return make_error(error_ahead("invalid number"));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<uint64_t>(lead - '0');
    while (is_digit(peek())) {
      const uint64_t digit = static_cast<uint64_t>(peek() - '0');
      // This is significand * 10 + digit > 2^64 - 1, rearranged so it cannot overflow. With
      // 1844674407370955161 read so far, a final 5 fits (18446744073709551615) but a 6 sets
      // overflowed. Later digits are still taken so the whole lexeme reaches the float parser.
      if (!overflowed && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflowed = true;
      if (!overflowed) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    // A non-digit after '-', as in "-a", is refused, naming that byte.
    return make_error(error_here("invalid number"));
  }
  bool is_float = overflowed;
  if (peek() == '.') {
    ++index_;
    // A point must be followed by at least one digit.
    if (!is_digit(peek())) {
      if (peek() < 0) return make_error(error_ahead("EOF while parsing a value"));
      return make_error(error_ahead("invalid number"));
    }
    while (is_digit(peek())) ++index_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    // The exponent needs a digit after its optional sign.
    if (index_ >= text_.size()) return make_error(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return make_error(error_here("invalid number"));
    while (is_digit(peek())) ++index_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) return JsonValue::unsigned_int(significand);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Magnitudes up to 2^63 fit int64_t. 2^63 itself maps straight to the minimum, because
    // negating it as int64_t would not fit. "-9223372036854775809" is too large and falls through
    // to the float parser.
    if (significand != 0 && significand <= kMinMagnitude) {
      const int64_t value = significand == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(significand);
      return JsonValue::signed_int(value);
    }
    // -0 and negative integers below the signed range are floats.
  }
  const std::string_view lexeme = text_.substr(start, index_ - start);
  double value = 0.0;
  const auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // An overflow fails here. An underflow becomes zero carrying the lexeme's sign, so "-1e-400"
  // gives -0.0.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (lexeme_overflows(lexeme)) return make_error(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc() || parsed.ptr != lexeme.data() + lexeme.size()) {
    return make_error(error_here("invalid number"));  // not reached for a lexeme that passed the grammar
  }
  return JsonValue::number(value);
}

ReadResult<JsonValue> JsonTextReader::read_value() {
  const int c = skip_white_space();
  switch (c) {
    case -1: return make_error(error_ahead("EOF while parsing a value"));
    // The first letter is taken here and read_ident checks the rest, so "nul" ends in the EOF
    // message and "nulx" in "expected ident".
    case 'n':
      eat();
      TV_TRY_STATUS(read_ident("ull"));
      return JsonValue::null();
    case 't':
      eat();
      TV_TRY_STATUS(read_ident("rue"));
      return JsonValue::boolean(true);
    case 'f':
      eat();
      TV_TRY_STATUS(read_ident("alse"));
      return JsonValue::boolean(false);
    case '"': {
      TV_ASSIGN_OR_RETURN(std::string s, read_string());
      return JsonValue::string(std::move(s));
    }
    case '[': return read_array_value();
    case '{': return read_object_value();
    default:
      if (c == '-' || is_digit(c)) return read_number();
      return make_error(error_ahead("expected value"));
  }
}

ReadResult<JsonValue> JsonTextReader::read_array_value() {
  TV_TRY_STATUS(enter_level());
  eat();
  JsonArray items;
  // The body runs in a lambda so that its early returns still reach leave_level and the closing
  // check below.
  ReadStatus status = [&]() -> ReadStatus {
    bool first = true;
    while (true) {
      TV_ASSIGN_OR_RETURN(const bool more, has_next_element(first));
      if (!more) return {};
      TV_ASSIGN_OR_RETURN(JsonValue item, read_value());
      items.push_back(std::move(item));
    }
  }();
  leave_level();
  ReadStatus closing = end_array();
  // A body failure takes priority over a closing failure. placed() gives an unplaced body failure
  // the position after the closing check.
  if (!status.ok()) return make_error(placed(std::move(status).error()));
  if (!closing.ok()) return make_error(std::move(closing).error());
  return JsonValue::array(std::move(items));
}

ReadResult<JsonValue> JsonTextReader::read_object_value() {
  TV_TRY_STATUS(enter_level());
  eat();
  JsonObject members;
  ReadStatus status = [&]() -> ReadStatus {
    bool first = true;
    while (true) {
      TV_ASSIGN_OR_RETURN(const bool more, has_next_key(first));
      if (!more) return {};
      TV_ASSIGN_OR_RETURN(std::string key, read_key());
      TV_TRY_STATUS(read_colon());
      TV_ASSIGN_OR_RETURN(JsonValue value, read_value());
      members.push_back(JsonMember{std::move(key), std::move(value)});
    }
  }();
  leave_level();
  ReadStatus closing = end_object();
  // Priority works as for arrays: the body failure is reported first, the closing failure second.
  if (!status.ok()) return make_error(placed(std::move(status).error()));
  if (!closing.ok()) return make_error(std::move(closing).error());
  return JsonValue::object(std::move(members));
}

ReadError JsonTextReader::invalid_type_here(std::string_view expected) {
  const int c = skip_white_space();
  std::string found;
  switch (c) {
    case 'n': {
      eat();
      auto status = read_ident("ull");
      // A broken literal reports its own syntax failure instead of the type failure.
      if (!status.ok()) return std::move(status).error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      auto status = read_ident("rue");
      if (!status.ok()) return std::move(status).error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      auto status = read_ident("alse");
      if (!status.ok()) return std::move(status).error();
      found = "boolean `false`";
      break;
    }
    case '"': {
      auto text = read_string();
      if (!text.ok()) return std::move(text).error();
      found = describe_json_value(JsonValue::string(std::move(text).value()));
      break;
    }
    // Containers are not entered: the cursor stays on the bracket, so error_here at the end names
    // the byte before it.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c == '-' || is_digit(c)) {
        auto number = read_number();
        if (!number.ok()) return std::move(number).error();
        found = describe_json_value(number.value());
        break;
      }
      // A byte that starts no value gets the same message that read_value would give.
      return error_ahead("expected value");
    }
  }
  return error_here(invalid_type_message(found, expected));
}

}  // namespace tarnvel
