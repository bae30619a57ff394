#include "unicode/unicode_text.h"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "unicode/ascii_words.h"

namespace tarnvel::unicode {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The length of the run of ASCII bytes that starts at `pos`, read eight
// bytes at a time.
size_t ascii_run(std::string_view text, size_t pos) {
  const size_t start = pos;
  while (pos + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos - start;
}

// The byte length of the well-formed sequence at `pos` (shortest form, no
// surrogate, at most U+10FFFF), or 0 when it is ill-formed. text[pos] >= 0x80.
size_t well_formed_length(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const size_t left = text.size() - pos;
  const auto trail = [&](size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && trail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char second = byte(pos + 1);
    // E0 needs A0..BF (shortest form); ED needs 80..9F (no surrogate).
    const unsigned char lowest = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char highest = lead == 0xED ? 0x9F : 0xBF;
    return second >= lowest && second <= highest && trail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char second = byte(pos + 1);
    // F0 needs 90..BF (shortest form); F4 needs 80..8F (at most U+10FFFF).
    const unsigned char lowest = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char highest = lead == 0xF4 ? 0x8F : 0xBF;
    return second >= lowest && second <= highest && trail(2) && trail(3) ? 4 : 0;
  }
  return 0;
}

class StringSink : public icu::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Append(const char* bytes, int32_t n) override { out_.append(bytes, static_cast<size_t>(n)); }

 private:
  std::string& out_;
};

// A text built by one of the appending forms.
template <void (*kAppend)(std::string&, std::string_view)>
std::string appended(std::string_view text) {
  std::string out;
  kAppend(out, text);
  return out;
}

// The mapping appended to `out`.
template <typename Mapper>
void append_mapped_case(std::string& out, std::string_view text, Mapper mapper) {
  // ICU passes ill-formed sequences through; clean them first so the
  // result is always valid UTF-8. Well-formed text is read in place.
  std::string cleaned;
  std::string_view valid = text;
  if (!is_valid_utf8(text)) {
    cleaned = make_valid_utf8(text);
    valid = cleaned;
  }
  const size_t start = out.size();
  out.reserve(start + valid.size());
  StringSink sink(out);
  UErrorCode status = U_ZERO_ERROR;
  mapper(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, status);
  if (U_FAILURE(status)) {
    // The text as it was (cleaned) where ICU could not map it.
    out.resize(start);
    out.append(valid);
  }
}

}  // namespace

char32_t decode_next(std::string_view text, size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // U8_NEXT takes int32 lengths; decode within a window so long texts are safe.
  const size_t window_end = text.size() - pos > 4 ? pos + 4 : text.size();
  int32_t i = 0;
  UChar32 c = 0;
  const int32_t length = static_cast<int32_t>(window_end - pos);
  U8_NEXT(bytes + pos, i, length, c);
  pos += static_cast<size_t>(i > 0 ? i : 1);
  return c < 0 ? kReplacementCharacter : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Each ASCII byte is a character of its own.
    const size_t run = ascii_run(text, pos);
    pos += run;
    count += run;
    if (pos >= text.size()) break;
    decode_next(text, pos);
    ++count;
  }
  return count;
}

size_t byte_offset_of_char(std::string_view text, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; i < index; ++i) {
    if (pos >= text.size()) return std::string_view::npos;
    decode_next(text, pos);
  }
  return pos;
}

bool is_non_ascii_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// An ASCII byte is never part of a multi-byte or ill-formed sequence (those
// take only bytes from 0x80 up after their first), so wherever it stands it
// is a character of its own: ASCII white space is skipped byte by byte, and
// only a byte from 0x80 up needs decoding.
std::string_view trim_white_space_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!is_non_ascii_white_space(decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Trailing ASCII white space goes byte by byte; a last kept byte that is
  // ASCII ends a character of its own, so the rest of the text is not read.
  size_t keep = text.size();
  while (keep > 0) {
    const unsigned char byte = static_cast<unsigned char>(text[keep - 1]);
    if (byte >= 0x80) break;
    if (!is_ascii_white_space(byte)) return text.substr(0, keep);
    --keep;
  }
  if (keep == 0) return text.substr(0, 0);
  // A byte from 0x80 up: walk forward, remembering where the last non-space
  // character ended, so that multi-byte and ill-formed sequences are split
  // exactly as forward decoding splits them.
  size_t pos = 0;
  size_t kept = 0;
  while (pos < keep) {
    const char32_t c = decode_next(text, pos);
    if (!is_white_space(c)) kept = pos;
  }
  return text.substr(0, kept);
}


// ASCII text maps letter by letter, a word at a time; any other goes
// whole to the full mapping (whose context rules may look at ASCII letters
// beside the others).
template <uint64_t (*kMapWord)(uint64_t), void (*kFullMapping)(std::string&, std::string_view)>
void append_case_mapped(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + text.size());
  if (ascii_words::map_ascii(text.data(), text.size(), out.data() + start,
                              [](uint64_t word, size_t) { return kMapWord(word); })) return;
  out.resize(start);
  kFullMapping(out, text);
}

void append_upper(std::string& out, std::string_view text) {
  append_case_mapped<ascii_words::upper, by_character::append_upper>(out, text);
}

void append_lower(std::string& out, std::string_view text) {
  append_case_mapped<ascii_words::lower, by_character::append_lower>(out, text);
}

std::string to_upper(std::string_view text) { return appended<append_upper>(text); }
std::string to_lower(std::string_view text) { return appended<append_lower>(text); }

size_t lower_char(char32_t c, char32_t (&out)[kMaxCharLowerLength]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar mapped[2 * kMaxCharLowerLength];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t mapped_length = u_strToLower(mapped, 2 * kMaxCharLowerLength, source, source_length, "", &status);
  if (U_FAILURE(status) || mapped_length <= 0 || mapped_length > static_cast<int32_t>(2 * kMaxCharLowerLength)) {
    out[0] = c;
    return 1;
  }
  size_t count = 0;
  int32_t i = 0;
  while (i < mapped_length && count < kMaxCharLowerLength) {
    UChar32 scalar = 0;
    U16_NEXT(mapped, i, mapped_length, scalar);
    out[count++] = static_cast<char32_t>(scalar);
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (true) {
    // Runs of ASCII, most texts whole, eight bytes at a time.
    pos += ascii_run(text, pos);
    if (pos >= text.size()) return true;
    const size_t length = well_formed_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
}

std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    append_utf8(out, c);
  }
  return out;
}

namespace by_character {

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = decode_next(text, pos);
    // A literal U+FFFD is three bytes EF BF BD; anything else was ill-formed.
    if (c == kReplacementCharacter && (pos - start != 3 || static_cast<unsigned char>(text[start]) != 0xEF))
      return false;
  }
  return true;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) decode_next(text, pos);
  return count;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_white_space(decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  size_t pos = 0;
  size_t keep = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    if (!is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

void append_upper(std::string& out, std::string_view text) {
  append_mapped_case(out, text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, s, sink, nullptr, status);
  });
}

void append_lower(std::string& out, std::string_view text) {
  append_mapped_case(out, text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  });
}

std::string to_upper(std::string_view text) { return appended<append_upper>(text); }
std::string to_lower(std::string_view text) { return appended<append_lower>(text); }

}  // namespace by_character

}  // namespace tarnvel::unicode
