#include "unicode/unicode_text.h"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace tarnvel::unicode {

namespace {

bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

class StringSink : public icu::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Append(const char* bytes, int32_t n) override { out_.append(bytes, static_cast<size_t>(n)); }

 private:
  std::string& out_;
};

template <typename Mapper>
std::string map_case(std::string_view text, Mapper mapper) {
  // ICU passes ill-formed sequences through; clean them first so the
  // result is always valid UTF-8. Well-formed text is read in place.
  std::string cleaned;
  std::string_view valid = text;
  if (!is_valid_utf8(text)) {
    cleaned = make_valid_utf8(text);
    valid = cleaned;
  }
  std::string out;
  out.reserve(valid.size());
  StringSink sink(out);
  UErrorCode status = U_ZERO_ERROR;
  mapper(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, status);
  if (U_FAILURE(status)) return cleaned.empty() ? std::string(valid) : std::move(cleaned);
  return out;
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
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_next(text, pos);
    }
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

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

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
  // ASCII text (nearly all of it) has only the ASCII white space, and every
  // byte is a character of its own: trimmed from the end directly.
  if (all_ascii(text)) {
    size_t keep = text.size();
    while (keep > 0 && (text[keep - 1] == ' ' || (text[keep - 1] >= 0x09 && text[keep - 1] <= 0x0D))) --keep;
    return text.substr(0, keep);
  }
  // Walk forward, remembering where the last non-space character ended, so
  // that multi-byte and ill-formed sequences are split exactly as forward
  // decoding splits them.
  size_t pos = 0;
  size_t keep = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    if (!is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string to_upper(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, s, sink, nullptr, status);
  });
}

std::string to_lower(std::string_view text) {
  if (all_ascii(text)) return ascii_lower(text);
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  });
}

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
  while (pos < text.size()) {
    // Runs of ASCII, most texts whole, eight bytes at a time.
    while (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    const char32_t c = decode_next(text, pos);
    if (c == kReplacementCharacter) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was ill-formed.
      if (pos - start != 3 || static_cast<unsigned char>(text[start]) != 0xEF) return false;
    }
  }
  return true;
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

}  // namespace tarnvel::unicode
