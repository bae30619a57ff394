#include "expressions/functions/text_search.h"

#include "unicode/unicode_text.h"

namespace tarnvel::text_search {

namespace {

// decode_next with the ASCII case inline.
inline char32_t next_char(std::string_view text, size_t& pos) {
  const unsigned char byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return unicode::decode_next(text, pos);
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

enum class MatchOutcome { Match, Mismatch, TextExhausted };

// Compares needle[1..] with the lowered text that follows the first matched
// character: the rest of `lowered` (from `k`), then the characters from byte
// `pos` on, each lowered on its own.
MatchOutcome folded_match(std::string_view text, size_t pos, const char32_t* lowered, size_t lowered_length,
                          size_t k, const std::vector<char32_t>& needle) {
  size_t i = 1;
  for (; i < needle.size() && k < lowered_length; ++i, ++k)
    if (lowered[k] != needle[i]) return MatchOutcome::Mismatch;
  char32_t buffer[unicode::kMaxCharLowerLength];
  while (i < needle.size()) {
    if (pos >= text.size()) return MatchOutcome::TextExhausted;
    const size_t n = unicode::lower_char(next_char(text, pos), buffer);
    for (size_t j = 0; j < n && i < needle.size(); ++j, ++i)
      if (buffer[j] != needle[i]) return MatchOutcome::Mismatch;
  }
  return MatchOutcome::Match;
}

// Lowers the text one character at a time and searches the lowered needle
// there, so that a match maps back to the character whose lowered form holds
// its first character (U+0130 lowers to two characters, for one).
std::optional<uint64_t> find_folded(std::string_view text, std::string_view search, uint64_t start) {
  std::vector<char32_t> needle;
  needle.reserve(search.size());
  char32_t buffer[unicode::kMaxCharLowerLength];
  for (size_t p = 0; p < search.size();) {
    const size_t n = unicode::lower_char(next_char(search, p), buffer);
    needle.insert(needle.end(), buffer, buffer + n);
  }
  size_t pos = unicode::byte_offset_of_char(text, start);
  if (pos == std::string_view::npos) return std::nullopt;
  uint64_t index = start;
  while (pos < text.size()) {
    const size_t n = unicode::lower_char(next_char(text, pos), buffer);
    for (size_t k = 0; k < n; ++k) {
      if (buffer[k] != needle[0]) continue;
      switch (folded_match(text, pos, buffer, n, k + 1, needle)) {
        case MatchOutcome::Match: return index;
        case MatchOutcome::Mismatch: break;
        // Every later start sees a shorter rest: none can match.
        case MatchOutcome::TextExhausted: return std::nullopt;
      }
    }
    ++index;
  }
  return std::nullopt;
}

}  // namespace

CharSet::CharSet(std::string_view members) {
  for (size_t pos = 0; pos < members.size();) {
    const char32_t c = next_char(members, pos);
    empty_ = false;
    if (c < 0x80) {
      ascii_[c >> 6] |= uint64_t{1} << (c & 63);
    } else {
      others_.push_back(c);
    }
  }
}

std::optional<std::string_view> next_word(std::string_view text, const CharSet& delimiters, size_t& pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!delimiters.contains(next_char(text, next))) break;
    pos = next;
  }
  if (pos >= text.size()) return std::nullopt;
  const size_t begin = pos;
  while (pos < text.size()) {
    size_t next = pos;
    if (delimiters.contains(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(begin, pos - begin);
}

size_t count_words(std::string_view text, const CharSet& delimiters) {
  size_t count = 0;
  size_t pos = 0;
  while (next_word(text, delimiters, pos)) ++count;
  return count;
}

double word_count(std::string_view text, const CharSet& delimiters) {
  return static_cast<double>(count_words(unicode::trim_white_space(text), delimiters));
}

// An ASCII byte is a character of its own wherever it stands (no multi-byte
// or ill-formed sequence takes one after its first byte), so an ASCII needle
// matches bytewise even in ill-formed text, which then need not be checked.
ExactSearch::ExactSearch(std::string_view text, std::string_view needle)
    : text_(text),
      needle_(needle),
      bytewise_(is_ascii(needle) || (unicode::is_valid_utf8(text) && unicode::is_valid_utf8(needle))) {}

std::optional<ByteSpan> ExactSearch::next(size_t from) const {
  if (bytewise_) {
    const size_t found = text_.find(needle_, from);
    if (found == std::string_view::npos) return std::nullopt;
    return ByteSpan{found, found + needle_.size()};
  }
  // Ill-formed input: compare decoded characters at every character
  // boundary, as forward decoding splits the text.
  for (size_t begin = from; begin < text_.size(); next_char(text_, begin)) {
    size_t t = begin;
    size_t s = 0;
    bool mismatch = false;
    while (s < needle_.size()) {
      if (t >= text_.size()) return std::nullopt;  // later starts are shorter still
      if (next_char(text_, t) != next_char(needle_, s)) {
        mismatch = true;
        break;
      }
    }
    if (!mismatch) return ByteSpan{begin, t};
  }
  return std::nullopt;
}

std::optional<uint64_t> find_with_modifiers(std::string_view text, std::string_view search, uint64_t start,
                                            bool case_insensitive) {
  if (search.empty()) {
    const uint64_t length = unicode::char_count(text);
    return start < length ? start : length;
  }
  if (case_insensitive) return find_folded(text, search, start);
  const size_t from = unicode::byte_offset_of_char(text, start);
  if (from == std::string_view::npos || from >= text.size()) return std::nullopt;
  const std::optional<ByteSpan> match = ExactSearch(text, search).next(from);
  if (!match) return std::nullopt;
  return start + unicode::char_count(text.substr(from, match->begin - from));
}

}  // namespace tarnvel::text_search
