// The text builtins that build, measure and transform text: concatenation,
// trimming, length, case, reverse, compress, repeat and translate. Text that
// is sliced keeps its bytes; text rebuilt character by character is written
// as well-formed UTF-8 (an ill-formed sequence becomes U+FFFD), so removing
// or reordering characters never splices stray bytes into a new character.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/string_builtins.h"
#include "expressions/functions/text_search.h"
#include "unicode/ascii_words.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

using builtin_arguments::append_guarded;
using builtin_arguments::check_appended_size;
using builtin_arguments::fits;
using builtin_arguments::kMaxTextResultBytes;
using builtin_arguments::result_too_large_message;
using builtin_arguments::text;

namespace words = unicode::ascii_words;

inline char32_t next_char(std::string_view s, size_t& pos) {
  const unsigned char byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return unicode::decode_next(s, pos);
}

inline void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    unicode::append_utf8(out, c);
  }
}

inline size_t utf8_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF) return 3;  // out of range is written as U+FFFD
  return 4;
}

// The UTF-8 form of a character from 0x80 up, as append_utf8() writes it,
// into `bytes`; its length (utf8_length()).
inline size_t encode_char(char32_t c, char (&bytes)[4]) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = unicode::kReplacementCharacter;
  if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (c >> 18));
  bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

bool is_ascii(std::string_view s) { return words::ascii_prefix(s.data(), s.size()) == s.size(); }

enum class TrimEnds { None, Both, End };

// The texts of a call's arguments, measured before the result is built: a
// text argument is read in place, any other is converted into storage of its
// own. The views of a few arguments, and the storage of a few conversions,
// are kept inline, so a call of a few arguments allocates nothing here
// (beyond a long conversion's text).
class ArgumentTexts {
 public:
  explicit ArgumentTexts(size_t count) : count_(count) {
    if (count > kInlinePieces) heap_pieces_.reserve(count);
  }
  ArgumentTexts(const ArgumentTexts&) = delete;
  ArgumentTexts& operator=(const ArgumentTexts&) = delete;
  ~ArgumentTexts() {
    for (size_t i = 0; i < converted_ && i < kInlineConversions; ++i) inline_converted_[i].text.~basic_string();
  }

  // The text of an argument; a converted one lives as long as this object.
  Result<std::string_view> read(const RuntimeValue& value) {
    if (value.kind() == ValueKind::Text) return std::string_view(value.as_text());
    if (value.is_null()) return std::string_view();
    std::string* storage;
    if (converted_ < kInlineConversions) {
      storage = new (&inline_converted_[converted_++].text) std::string();
    } else {
      // Room for every argument at the first: the views already handed
      // out never move.
      if (heap_converted_.capacity() == 0) heap_converted_.reserve(count_);
      storage = &heap_converted_.emplace_back();
    }
    return builtin_arguments::converted_text(value, *storage);
  }
  void add(std::string_view piece) {
    total_ += piece.size();
    if (count_ > kInlinePieces) {
      heap_pieces_.push_back(piece);
    } else {
      inline_pieces_[used_++] = piece;
    }
  }
  std::span<const std::string_view> pieces() const {
    return count_ > kInlinePieces ? std::span<const std::string_view>(heap_pieces_)
                                  : std::span<const std::string_view>(inline_pieces_.data(), used_);
  }
  size_t total() const { return total_; }

 private:
  static constexpr size_t kInlinePieces = 8;
  static constexpr size_t kInlineConversions = 4;
  size_t count_;
  size_t used_ = 0;
  size_t total_ = 0;
  size_t converted_ = 0;
  std::array<std::string_view, kInlinePieces> inline_pieces_;
  std::vector<std::string_view> heap_pieces_;
  // Storage made only for the arguments that are converted.
  union Conversion {
    Conversion() {}
    ~Conversion() {}
    std::string text;
  };
  std::array<Conversion, kInlineConversions> inline_converted_;
  std::vector<std::string> heap_converted_;
};

// The argument texts are measured before anything is appended, so a result
// past the bound is refused without reserving anything, and one that fits
// is given its room once.
// A piece trimmed as kTrim says.
template <TrimEnds kTrim>
std::string_view trimmed(std::string_view piece) {
  if constexpr (kTrim == TrimEnds::Both) return unicode::trim_white_space(piece);
  if constexpr (kTrim == TrimEnds::End) return unicode::trim_white_space_end(piece);
  return piece;
}

template <TrimEnds kTrim>
Status append_concatenation(std::string_view function, BuiltinArgs args, std::string& out) {
  // The usual call: a few arguments, each a text or missing (nothing to
  // convert), whose pieces fit the bound together.
  constexpr size_t kFewPieces = 8;
  if (args.size() <= kFewPieces) {
    std::array<std::string_view, kFewPieces> pieces;
    size_t total = 0;
    bool plain = true;
    for (size_t i = 0; i < args.size() && plain; ++i) {
      const RuntimeValue& value = args[i];
      if (value.kind() == ValueKind::Text) {
        pieces[i] = trimmed<kTrim>(value.as_text());
      } else {
        plain = value.is_null();
        pieces[i] = std::string_view();
      }
      total += pieces[i].size();
    }
    if (plain && total <= kMaxTextResultBytes) {
      return append_guarded(function, out, [&](size_t start) -> Status {
        out.reserve(start + total);
        for (size_t i = 0; i < args.size(); ++i) out.append(pieces[i]);
        return ok_status();
      });
    }
  }
  return append_guarded(function, out, [&](size_t start) -> Status {
    ArgumentTexts texts(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      TV_ASSIGN_OR_RETURN(std::string_view piece, texts.read(args[i]));
      if constexpr (kTrim == TrimEnds::Both) piece = unicode::trim_white_space(piece);
      if constexpr (kTrim == TrimEnds::End) piece = unicode::trim_white_space_end(piece);
      if (!fits(texts.total(), piece.size())) return fail(result_too_large_message(function));
      texts.add(piece);
    }
    out.reserve(start + texts.total());
    for (std::string_view piece : texts.pieces()) out.append(piece);
    return ok_status();
  });
}

// upcase() and lowcase(): `map` appends the mapping of a text.
template <void (*kMap)(std::string&, std::string_view)>
Status append_case_mapped(std::string_view function, BuiltinArgs args, std::string& out) {
  return append_guarded(function, out, [&](size_t start) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    // The case mapping works with 32-bit lengths; nothing this long maps back
    // under the bound anyway.
    if (source.size() >= kMaxTextResultBytes) return fail(result_too_large_message(function));
    kMap(out, source);
    return check_appended_size(function, out, start);
  });
}

// propcase() of an ASCII text into `written` (as many bytes), a word at a
// time: a letter is upper-cased where it starts a piece (it starts the
// text, or the byte before it is white space) and lower-cased elsewhere.
// false, with `written` partly written, at the first byte from 0x80 up.
bool propcase_ascii(std::string_view s, char* written) {
  if constexpr (!words::kLittleEndian) {
    bool starts_piece = true;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      if (starts_piece) {
        written[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      } else {
        written[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
      starts_piece = unicode::is_white_space(static_cast<unsigned char>(c));
    }
    return true;
  } else {
    return words::map_ascii(s.data(), s.size(), written, [s](uint64_t word, size_t at) {
      const uint64_t space = words::white_space(word);
      const bool after_space = at == 0 || unicode::is_ascii_white_space(static_cast<unsigned char>(s[at - 1]));
      const uint64_t starts = (space << 8) | (after_space ? 0x80 : 0);
      const uint64_t raised = words::in_range(word, 'a', 'z') & starts;
      const uint64_t lowered = words::in_range(word, 'A', 'Z') & ~starts;
      return (word & ~(raised >> 2)) | (lowered >> 2);
    });
  }
}

// The characters of `source` that `removes` does not take, appended to
// `out`. While the bytes are ASCII (often the whole text) they are filtered
// in place in `out`, a word whose bytes `removed_in(word)` finds none of to
// remove copied whole; from the first byte at 0x80 or above on, characters
// are decoded and rewritten as well-formed UTF-8. With kExactMask,
// `removed_in(word)` marks (0x80) exactly the bytes of an ASCII word that
// `removes` takes, which then needs no call per byte.
template <bool kExactMask, typename Removes, typename RemovedIn>
void append_kept_characters(std::string& out, std::string_view source, Removes removes, RemovedIn removed_in) {
  const size_t start = out.size();
  // Room for every ASCII byte, and a word past them for the whole-word
  // stores below; cut back to what is kept.
  out.resize(start + source.size() + 8);
  char* const kept = out.data() + start;
  const char* const bytes = source.data();
  size_t count = 0;
  size_t pos = 0;
  // The first `size` bytes of an ASCII `word` at `pos`, those its mask
  // does not mark kept.
  constexpr bool kMasked = kExactMask && words::kLittleEndian;
  const auto keep_masked = [&](uint64_t removed, size_t size) {
    for (size_t k = 0; k < size; ++k) {
      kept[count] = bytes[pos + k];
      count += ((removed >> (8 * k + 7)) & 1) ^ 1;
    }
  };
  for (; pos + 8 <= source.size(); pos += 8) {
    const uint64_t word = words::load(bytes + pos);
    if (!words::is_ascii(word)) break;
    const uint64_t removed = removed_in(word);
    if (removed == 0) {
      words::store(kept + count, word);
      count += 8;
      continue;
    }
    if constexpr (kMasked) {
      // The kept pieces between the removed bytes, each stored as a whole
      // word: a piece starts at most seven bytes past `pos` (`count` is at
      // most `pos` when the word begins), and the room ends a word past
      // the source's bytes.
      size_t from = 0;  // the piece's first byte in the word
      for (uint64_t left = removed; left != 0; left &= left - 1) {
        const auto at = static_cast<size_t>(std::countr_zero(left)) / 8;
        words::store(kept + count, word >> (8 * from));
        count += at - from;
        from = at + 1;
      }
      if (from < 8) {
        words::store(kept + count, word >> (8 * from));
        count += 8 - from;
      }
      continue;
    }
    for (size_t k = pos; k < pos + 8; ++k) {
      kept[count] = bytes[k];
      count += removes(static_cast<char32_t>(static_cast<unsigned char>(bytes[k]))) ? 0 : 1;
    }
  }
  if constexpr (kMasked) {
    // The last few bytes as a word of their own, zeros after them.
    const size_t rest = source.size() - pos;
    if (rest > 0 && rest < 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + pos, rest);
      if (words::is_ascii(word)) {
        keep_masked(removed_in(word), rest);
        pos += rest;
      }
    }
  }
  for (; pos < source.size(); ++pos) {
    const unsigned char byte = static_cast<unsigned char>(bytes[pos]);
    if (byte >= 0x80) break;
    kept[count] = static_cast<char>(byte);
    count += removes(static_cast<char32_t>(byte)) ? 0 : 1;
  }
  out.resize(start + count);
  while (pos < source.size()) {
    const char32_t c = next_char(source, pos);
    if (!removes(c)) append_char(out, c);
  }
}

}  // namespace

Status append_cat(BuiltinArgs args, std::string& out) { return append_concatenation<TrimEnds::None>("cat", args, out); }
Status append_cats(BuiltinArgs args, std::string& out) { return append_concatenation<TrimEnds::Both>("cats", args, out); }
Status append_catt(BuiltinArgs args, std::string& out) { return append_concatenation<TrimEnds::End>("catt", args, out); }

BuiltinResult builtin_cat(BuiltinArgs args) { return builtin_arguments::appended_text<append_cat>(args); }
BuiltinResult builtin_cats(BuiltinArgs args) { return builtin_arguments::appended_text<append_cats>(args); }
BuiltinResult builtin_catt(BuiltinArgs args) { return builtin_arguments::appended_text<append_catt>(args); }

Result<std::string> concatenated_text(std::string_view left, std::string_view right) {
  if (!fits(left.size(), right.size())) return fail(result_too_large_message("cat"));
  try {
    std::string out;
    out.reserve(left.size() + right.size());
    out.append(left);
    out.append(right);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(builtin_arguments::out_of_memory_message("cat"));
  } catch (const std::length_error&) {
    return fail(builtin_arguments::out_of_memory_message("cat"));
  }
}

Status append_concatenated_text(std::string& accumulated, std::string_view piece) {
  if (!fits(accumulated.size(), piece.size())) return fail(result_too_large_message("cat"));
  try {
    // Grown geometrically for long chains of short parts, but never past
    // the bound.
    const size_t needed = accumulated.size() + piece.size();
    if (needed > accumulated.capacity()) {
      const size_t doubled = accumulated.capacity() < kMaxTextResultBytes / 2 ? 2 * accumulated.capacity()
                                                                                : kMaxTextResultBytes;
      accumulated.reserve(needed > doubled ? needed : doubled);
    }
    accumulated.append(piece);
    return ok_status();
  } catch (const std::bad_alloc&) {
    return fail(builtin_arguments::out_of_memory_message("cat"));
  } catch (const std::length_error&) {
    return fail(builtin_arguments::out_of_memory_message("cat"));
  }
}

// Measured first, as the other concatenations are.
Status append_catx(BuiltinArgs args, std::string& out) {
  return append_guarded("catx", out, [&](size_t start) -> Status {
    std::string delimiter_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view delimiter, text(args[0], delimiter_storage));
    ArgumentTexts texts(args.size());
    size_t total = 0;  // the pieces and the delimiters between them
    for (size_t i = 1; i < args.size(); ++i) {
      const RuntimeValue& arg = args[i];
      if (builtin_arguments::is_missing_or_empty(arg)) continue;
      TV_ASSIGN_OR_RETURN(std::string_view piece, texts.read(arg));
      piece = unicode::trim_white_space(piece);
      if (piece.empty()) continue;
      const size_t joint = texts.pieces().empty() ? 0 : delimiter.size();
      if (!fits(total, joint) || !fits(total + joint, piece.size())) return fail(result_too_large_message("catx"));
      total += joint + piece.size();
      texts.add(piece);
    }
    const std::span<const std::string_view> pieces = texts.pieces();
    out.reserve(start + total);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out.append(delimiter);
      out.append(pieces[i]);
    }
    return ok_status();
  });
}

BuiltinResult builtin_catx(BuiltinArgs args) { return builtin_arguments::appended_text<append_catx>(args); }

Status append_trim(BuiltinArgs args, std::string& out) {
  return append_guarded("trim", out, [&](size_t) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    out.append(unicode::trim_white_space(source));
    return ok_status();
  });
}

BuiltinResult builtin_trim(BuiltinArgs args) { return builtin_arguments::appended_text<append_trim>(args); }

BuiltinResult builtin_strip(BuiltinArgs args) { return builtin_trim(args); }

BuiltinResult builtin_length(BuiltinArgs args) {
  std::string storage;
  TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
  return RuntimeValue::number(static_cast<double>(unicode::char_count(source)));
}

BuiltinResult builtin_lengthn(BuiltinArgs args) { return builtin_length(args); }

Status append_upcase(BuiltinArgs args, std::string& out) {
  return append_case_mapped<unicode::append_upper>("upcase", args, out);
}
Status append_lowcase(BuiltinArgs args, std::string& out) {
  return append_case_mapped<unicode::append_lower>("lowcase", args, out);
}

BuiltinResult builtin_upcase(BuiltinArgs args) { return builtin_arguments::appended_text<append_upcase>(args); }
BuiltinResult builtin_lowcase(BuiltinArgs args) { return builtin_arguments::appended_text<append_lowcase>(args); }

// The text is cut after every white-space character; each piece gets its
// first character upper-cased on its own and the rest lower-cased as a whole.
Status append_propcase(BuiltinArgs args, std::string& out) {
  return append_guarded("propcase", out, [&](size_t start) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view s, text(args[0], storage));
    if (s.size() >= kMaxTextResultBytes) return fail(result_too_large_message("propcase"));
    out.resize(start + s.size());
    if (propcase_ascii(s, out.data() + start)) return ok_status();
    out.resize(start);
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t begin = pos;
      // The piece runs through the next white-space character, which may
      // be its first (the piece is then that character alone).
      bool ended = unicode::is_white_space(next_char(s, pos));
      const size_t first_end = pos;
      while (!ended && pos < s.size()) ended = unicode::is_white_space(next_char(s, pos));
      unicode::append_upper(out, s.substr(begin, first_end - begin));
      unicode::append_lower(out, s.substr(first_end, pos - first_end));
    }
    return check_appended_size("propcase", out, start);
  });
}

BuiltinResult builtin_propcase(BuiltinArgs args) { return builtin_arguments::appended_text<append_propcase>(args); }

Status append_reverse(BuiltinArgs args, std::string& out) {
  return append_guarded("reverse", out, [&](size_t start) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    if (is_ascii(source)) {
      if (source.size() > kMaxTextResultBytes) return fail(result_too_large_message("reverse"));
      out.resize(start + source.size());
      std::reverse_copy(source.begin(), source.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
      return ok_status();
    }
    // Sized first, then filled from the back, so that no list of characters
    // is kept.
    size_t size = 0;
    for (size_t pos = 0; pos < source.size();) size += utf8_length(next_char(source, pos));
    if (size > kMaxTextResultBytes) return fail(result_too_large_message("reverse"));
    out.resize(start + size);
    char* const reversed = out.data() + start;
    size_t end = size;
    for (size_t pos = 0; pos < source.size();) {
      const char32_t c = next_char(source, pos);
      if (c < 0x80) {
        reversed[--end] = static_cast<char>(c);
        continue;
      }
      char bytes[4];
      const size_t length = encode_char(c, bytes);
      end -= length;
      std::memcpy(reversed + end, bytes, length);
    }
    return ok_status();
  });
}

BuiltinResult builtin_reverse(BuiltinArgs args) { return builtin_arguments::appended_text<append_reverse>(args); }

Status append_compress(BuiltinArgs args, std::string& out) {
  return append_guarded("compress", out, [&](size_t start) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    if (args.size() < 2) {
      append_kept_characters<true>(
          out, source, [](char32_t c) { return unicode::is_white_space(c); }, words::white_space);
      return check_appended_size("compress", out, start);
    }
    std::string removed_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view removed, text(args[1], removed_storage));
    if (removed.empty()) {
      out.append(source);
      return ok_status();
    }
    const text_search::CharSet set(removed);
    // A word is taken byte by byte: the set's ASCII members are in a table.
    append_kept_characters<false>(
        out, source, [&set](char32_t c) { return set.contains(c); }, [](uint64_t) { return ~uint64_t{0}; });
    return check_appended_size("compress", out, start);
  });
}

BuiltinResult builtin_compress(BuiltinArgs args) { return builtin_arguments::appended_text<append_compress>(args); }

Status append_repeat(BuiltinArgs args, std::string& out) {
  return append_guarded("repeat", out, [&](size_t start) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const int64_t count, builtin_arguments::whole_number_argument(args[1]));
    if (count <= 0 || source.empty()) return ok_status();
    if (static_cast<uint64_t>(count) > kMaxTextResultBytes / source.size())
      return fail(result_too_large_message("repeat"));
    out.reserve(start + source.size() * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.append(source);
    return ok_status();
  });
}

BuiltinResult builtin_repeat(BuiltinArgs args) { return builtin_arguments::appended_text<append_repeat>(args); }

Status append_translate(BuiltinArgs args, std::string& out) {
  return append_guarded("translate", out, [&](size_t start) -> Status {
    std::string source_storage, to_storage, from_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], source_storage));
    TV_ASSIGN_OR_RETURN(const std::string_view to, text(args[1], to_storage));
    TV_ASSIGN_OR_RETURN(const std::string_view from, text(args[2], from_storage));
    if (from.empty()) {
      out.append(source);
      return ok_status();
    }

    // Pairing of each character of `from`, the last one holding.
    constexpr char32_t kKeep = 0xFFFFFFFF;
    constexpr char32_t kRemove = 0xFFFFFFFE;
    std::array<char32_t, 128> ascii_pairing;
    ascii_pairing.fill(kKeep);
    std::vector<std::pair<char32_t, char32_t>> other_pairings;
    size_t to_pos = 0;
    for (size_t from_pos = 0; from_pos < from.size();) {
      const char32_t c = next_char(from, from_pos);
      const char32_t partner = to_pos < to.size() ? next_char(to, to_pos) : kRemove;
      if (c < 0x80) {
        ascii_pairing[c] = partner;
      } else {
        other_pairings.emplace_back(c, partner);
      }
    }
    auto pairing_of = [&](char32_t c) {
      if (c < 0x80) return ascii_pairing[c];
      for (auto it = other_pairings.rbegin(); it != other_pairings.rend(); ++it)
        if (it->first == c) return it->second;
      return kKeep;
    };

    out.reserve(start + source.size());
    for (size_t pos = 0; pos < source.size();) {
      const char32_t c = next_char(source, pos);
      const char32_t mapped = pairing_of(c);
      if (mapped == kRemove) continue;
      append_char(out, mapped == kKeep ? c : mapped);
    }
    return check_appended_size("translate", out, start);
  });
}

BuiltinResult builtin_translate(BuiltinArgs args) { return builtin_arguments::appended_text<append_translate>(args); }

}  // namespace tarnvel
