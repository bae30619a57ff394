// Character-exact searching and word splitting over UTF-8 text, shared by the
// text builtins. Work is in characters as forward decoding splits them, so
// ill-formed input is never read past its end and never matched mid-character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnvel::text_search {

// A set of single characters given as a text (delimiters, characters to
// remove). ASCII members are tested by table; others by a short list.
class CharSet {
 public:
  explicit CharSet(std::string_view members);
  bool contains(char32_t c) const {
    if (c < 0x80) return (ascii_[c >> 6] >> (c & 63)) & 1;
    for (char32_t member : others_)
      if (member == c) return true;
    return false;
  }
  bool empty() const { return empty_; }

 private:
  std::array<uint64_t, 2> ascii_{};
  std::vector<char32_t> others_;
  bool empty_ = true;
};

// delimited_words, one piece at a time: the next non-empty piece of `text`
// at or after byte `pos` when the text is cut at every member of
// `delimiters`; `pos` moves past it. nullopt when no piece remains.
std::optional<std::string_view> next_word(std::string_view text, const CharSet& delimiters, size_t& pos);

size_t count_words(std::string_view text, const CharSet& delimiters);

struct ByteSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Prepared search text for repeated case-sensitive searches in one text.
class ExactSearch {
 public:
  // `text` is the text that will be searched; both must outlive this object.
  ExactSearch(std::string_view text, std::string_view needle);
  // The first occurrence of the needle (compared character by character)
  // that begins at or after byte `from`, which must be a character boundary.
  // The needle must not be empty.
  std::optional<ByteSpan> next(size_t from) const;

 private:
  std::string_view text_;
  std::string_view needle_;
  bool bytewise_;  // both well-formed: a byte match is a character match
};

// find_with_modifiers: the 0-based character position of the first
// occurrence of `search` beginning at or after character `start`.
std::optional<uint64_t> find_with_modifiers(std::string_view text, std::string_view search, uint64_t start,
                                            bool case_insensitive);

// The numbers of find() and index() of `search` in `text` (the 1-based
// character position of the first occurrence, 0 where there is none;
// index() of an empty search: 1), and of countw() of `text` with
// `delimiters`, as those builtins give them (the frame loop's chunks call
// these for every row of a text column).
inline double find_position(std::string_view text, std::string_view search, uint64_t start = 0,
                            bool case_insensitive = false) {
  const std::optional<uint64_t> found = find_with_modifiers(text, search, start, case_insensitive);
  return found ? static_cast<double>(*found) + 1.0 : 0.0;
}
inline double index_position(std::string_view text, std::string_view search) {
  return search.empty() ? 1.0 : find_position(text, search);
}
double word_count(std::string_view text, const CharSet& delimiters);
// countw()'s and scan()'s delimiters where none are given.
inline constexpr std::string_view kDefaultDelimiters = " ";

}  // namespace tarnvel::text_search
