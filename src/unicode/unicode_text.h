// Unicode text services over UTF-8: decoding that never reads past the
// buffer (ill-formed bytes read as U+FFFD, one byte at a time), the
// White_Space property, full case mappings and character counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvel::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar value at `pos` and advances `pos` past it. An
// ill-formed sequence yields U+FFFD and advances by the bytes it spans
// (at least one). `pos` must be below text.size().
char32_t decode_next(std::string_view text, size_t& pos);

// Appends the UTF-8 form of a scalar value (surrogates and out-of-range
// values are written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Number of characters: each well-formed sequence counts once, each
// ill-formed sequence as decode_next splits it.
size_t char_count(std::string_view text);

// Byte offset of the character with 0-based index `index`; text.size() when
// index equals the character count; npos when it is beyond.
size_t byte_offset_of_char(std::string_view text, size_t index);

// The White_Space property; the ASCII members are tab, line feed, vertical
// tab, form feed, carriage return and space.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool is_non_ascii_white_space(char32_t c);
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
  return is_non_ascii_white_space(c);
}

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// Both ends; a text that starts and ends with an ASCII byte that is no
// white space (the usual case) is whole, without a call.
inline std::string_view trim_white_space(std::string_view text) {
  const auto kept = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !is_ascii_white_space(byte);
  };
  if (!text.empty() && kept(text.front()) && kept(text.back())) return text;
  return trim_white_space_end(trim_white_space_start(text));
}

// Full (context-sensitive, multi-character) case mappings, root locale.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// The same appended to `out` (what it held stays).
void append_upper(std::string& out, std::string_view text);
void append_lower(std::string& out, std::string_view text);

// The full lower-case mapping of one character taken on its own (so no
// context-dependent rule applies): writes the mapped characters to `out`
// and returns how many (1 to kMaxCharLowerLength; U+0130 gives two).
inline constexpr size_t kMaxCharLowerLength = 4;
size_t lower_char(char32_t c, char32_t (&out)[kMaxCharLowerLength]);

// ASCII letters mapped to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Replaces ill-formed sequences by U+FFFD so the result is valid UTF-8.
std::string make_valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The same services computed one decoded character at a time, with no
// shortcut for ASCII: what the faster forms above must always agree with.
namespace by_character {
bool is_valid_utf8(std::string_view text);
size_t char_count(std::string_view text);
bool is_white_space(char32_t c);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
void append_upper(std::string& out, std::string_view text);
void append_lower(std::string& out, std::string_view text);
}  // namespace by_character

}  // namespace tarnvel::unicode
