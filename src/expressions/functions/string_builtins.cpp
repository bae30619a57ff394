// The text builtins that build, measure and transform text: concatenation,
// trimming, length, case, reverse, compress, repeat and translate. Text that
// is sliced keeps its bytes; text rebuilt character by character is written
// as well-formed UTF-8 (an ill-formed sequence becomes U+FFFD), so removing
// or reordering characters never splices stray bytes into a new character.
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/string_builtins.h"
#include "expressions/functions/text_search.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

using builtin_arguments::fits;
using builtin_arguments::guard_allocation;
using builtin_arguments::kMaxTextResultBytes;
using builtin_arguments::result_too_large_message;
using builtin_arguments::text;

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

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

BuiltinResult checked_text(std::string_view function, std::string result) {
  if (result.size() > kMaxTextResultBytes) return fail(result_too_large_message(function));
  return RuntimeValue::text(std::move(result));
}

enum class TrimEnds { None, Both, End };

// The texts of a call's arguments, measured before the result is built: a
// text argument is read in place, any other is converted into storage of its
// own. The views of a few arguments are kept inline, and storage is made
// only for an argument that is converted, so a call of text arguments
// allocates nothing here.
class ArgumentTexts {
 public:
  explicit ArgumentTexts(size_t count) : count_(count) {
    if (count > kInline) heap_pieces_.reserve(count);
  }
  ArgumentTexts(const ArgumentTexts&) = delete;
  ArgumentTexts& operator=(const ArgumentTexts&) = delete;

  // The text of an argument; a converted one lives as long as this object.
  Result<std::string_view> read(const RuntimeValue& value) {
    if (value.kind() == ValueKind::Text) return std::string_view(value.as_text());
    // Room for every argument at the first conversion: the views already
    // handed out never move.
    if (converted_.capacity() == 0) converted_.reserve(count_);
    return builtin_arguments::converted_text(value, converted_.emplace_back());
  }
  void add(std::string_view piece) {
    total_ += piece.size();
    if (count_ > kInline) {
      heap_pieces_.push_back(piece);
    } else {
      inline_pieces_[used_++] = piece;
    }
  }
  std::span<const std::string_view> pieces() const {
    return count_ > kInline ? std::span<const std::string_view>(heap_pieces_)
                            : std::span<const std::string_view>(inline_pieces_.data(), used_);
  }
  size_t total() const { return total_; }

 private:
  static constexpr size_t kInline = 4;
  size_t count_;
  size_t used_ = 0;
  size_t total_ = 0;
  std::array<std::string_view, kInline> inline_pieces_;
  std::vector<std::string_view> heap_pieces_;
  std::vector<std::string> converted_;
};

// The argument texts are measured before the result is allocated, so a
// result past the bound is refused without reserving anything, and one that
// fits is allocated once at its exact size.
template <TrimEnds kTrim>
BuiltinResult concatenate(std::string_view function, BuiltinArgs args) {
  return guard_allocation(function, [&]() -> BuiltinResult {
    ArgumentTexts texts(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      TV_ASSIGN_OR_RETURN(std::string_view piece, texts.read(args[i]));
      if constexpr (kTrim == TrimEnds::Both) piece = unicode::trim_white_space(piece);
      if constexpr (kTrim == TrimEnds::End) piece = unicode::trim_white_space_end(piece);
      if (!fits(texts.total(), piece.size())) return fail(result_too_large_message(function));
      texts.add(piece);
    }
    // Sized once and filled: every byte is written by a piece.
    std::string out(texts.total(), '\0');
    char* written = out.data();
    for (std::string_view piece : texts.pieces()) {
      if (piece.empty()) continue;
      std::memcpy(written, piece.data(), piece.size());
      written += piece.size();
    }
    return RuntimeValue::text(std::move(out));
  });
}

template <typename Map>
BuiltinResult map_case(std::string_view function, BuiltinArgs args, Map map) {
  return guard_allocation(function, [&]() -> BuiltinResult {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    // The case mapping works with 32-bit lengths; nothing this long maps back
    // under the bound anyway.
    if (source.size() >= kMaxTextResultBytes) return fail(result_too_large_message(function));
    return checked_text(function, map(source));
  });
}

}  // namespace

BuiltinResult builtin_cat(BuiltinArgs args) { return concatenate<TrimEnds::None>("cat", args); }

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

BuiltinResult builtin_cats(BuiltinArgs args) { return concatenate<TrimEnds::Both>("cats", args); }

BuiltinResult builtin_catt(BuiltinArgs args) { return concatenate<TrimEnds::End>("catt", args); }

// Measured first, as concatenate() is.
BuiltinResult builtin_catx(BuiltinArgs args) {
  return guard_allocation("catx", [&]() -> BuiltinResult {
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
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out.append(delimiter);
      out.append(pieces[i]);
    }
    return RuntimeValue::text(std::move(out));
  });
}

BuiltinResult builtin_trim(BuiltinArgs args) {
  return guard_allocation("trim", [&]() -> BuiltinResult {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    return RuntimeValue::text(std::string(unicode::trim_white_space(source)));
  });
}

BuiltinResult builtin_strip(BuiltinArgs args) { return builtin_trim(args); }

BuiltinResult builtin_length(BuiltinArgs args) {
  std::string storage;
  TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
  return RuntimeValue::number(static_cast<double>(unicode::char_count(source)));
}

BuiltinResult builtin_lengthn(BuiltinArgs args) { return builtin_length(args); }

BuiltinResult builtin_upcase(BuiltinArgs args) {
  return map_case("upcase", args, [](std::string_view s) { return unicode::to_upper(s); });
}

BuiltinResult builtin_lowcase(BuiltinArgs args) {
  return map_case("lowcase", args, [](std::string_view s) { return unicode::to_lower(s); });
}

// The text is cut after every white-space character; each piece gets its
// first character upper-cased on its own and the rest lower-cased as a whole.
BuiltinResult builtin_propcase(BuiltinArgs args) {
  return map_case("propcase", args, [](std::string_view s) {
    std::string out;
    if (is_ascii(s)) {
      out.resize(s.size());
      bool starts_piece = true;
      for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (starts_piece) {
          out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        } else {
          out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        starts_piece = unicode::is_white_space(static_cast<unsigned char>(c));
      }
      return out;
    }
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t begin = pos;
      next_char(s, pos);
      const size_t first_end = pos;
      // The piece runs through the next white-space character.
      while (pos < s.size()) {
        if (unicode::is_white_space(next_char(s, pos))) break;
      }
      out += unicode::to_upper(s.substr(begin, first_end - begin));
      out += unicode::to_lower(s.substr(first_end, pos - first_end));
    }
    return out;
  });
}

BuiltinResult builtin_reverse(BuiltinArgs args) {
  return guard_allocation("reverse", [&]() -> BuiltinResult {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    // Sized first, then filled from the back, so that no list of characters
    // is kept.
    size_t size = 0;
    for (size_t pos = 0; pos < source.size();) size += utf8_length(next_char(source, pos));
    if (size > kMaxTextResultBytes) return fail(result_too_large_message("reverse"));
    std::string out(size, '\0');
    size_t end = size;
    std::string encoded;
    for (size_t pos = 0; pos < source.size();) {
      const char32_t c = next_char(source, pos);
      if (c < 0x80) {
        out[--end] = static_cast<char>(c);
        continue;
      }
      encoded.clear();
      unicode::append_utf8(encoded, c);
      end -= encoded.size();
      out.replace(end, encoded.size(), encoded);
    }
    return RuntimeValue::text(std::move(out));
  });
}

// The characters of `source` that `removes` does not take. While the
// bytes are ASCII (often the whole text) they are filtered byte by byte: a
// short text into a buffer on the stack, so that its result is allocated
// once at its size; a longer one a run of kept bytes at a time. From the
// first byte at 0x80 or above on, characters are decoded and rewritten as
// well-formed UTF-8.
template <typename Removes>
std::string kept_characters(std::string_view source, Removes removes) {
  constexpr size_t kShort = 256;
  std::string out;
  size_t pos = 0;
  if (source.size() <= kShort) {
    char kept[kShort];
    size_t count = 0;
    for (; pos < source.size(); ++pos) {
      const unsigned char byte = static_cast<unsigned char>(source[pos]);
      if (byte >= 0x80) break;
      kept[count] = static_cast<char>(byte);
      count += removes(static_cast<char32_t>(byte)) ? 0 : 1;
    }
    if (pos == source.size()) return std::string(kept, count);
    out.reserve(source.size());
    out.append(kept, count);
  } else {
    out.reserve(source.size());
    size_t run = 0;  // the kept ASCII bytes from here to pos
    for (; pos < source.size(); ++pos) {
      const unsigned char byte = static_cast<unsigned char>(source[pos]);
      if (byte >= 0x80) break;
      if (removes(static_cast<char32_t>(byte))) {
        if (pos > run) out.append(source.data() + run, pos - run);
        run = pos + 1;
      }
    }
    if (pos > run) out.append(source.data() + run, pos - run);
  }
  while (pos < source.size()) {
    const char32_t c = next_char(source, pos);
    if (!removes(c)) append_char(out, c);
  }
  return out;
}

BuiltinResult builtin_compress(BuiltinArgs args) {
  return guard_allocation("compress", [&]() -> BuiltinResult {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    if (args.size() < 2) {
      return checked_text("compress",
                          kept_characters(source, [](char32_t c) { return unicode::is_white_space(c); }));
    }
    std::string removed_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view removed, text(args[1], removed_storage));
    if (removed.empty()) return RuntimeValue::text(std::string(source));
    const text_search::CharSet set(removed);
    return checked_text("compress", kept_characters(source, [&set](char32_t c) { return set.contains(c); }));
  });
}

BuiltinResult builtin_repeat(BuiltinArgs args) {
  return guard_allocation("repeat", [&]() -> BuiltinResult {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const int64_t count, builtin_arguments::whole_number_argument(args[1]));
    if (count <= 0 || source.empty()) return RuntimeValue::text(std::string());
    if (static_cast<uint64_t>(count) > kMaxTextResultBytes / source.size())
      return fail(result_too_large_message("repeat"));
    std::string out;
    out.reserve(source.size() * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.append(source);
    return RuntimeValue::text(std::move(out));
  });
}

BuiltinResult builtin_translate(BuiltinArgs args) {
  return guard_allocation("translate", [&]() -> BuiltinResult {
    std::string source_storage, to_storage, from_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], source_storage));
    TV_ASSIGN_OR_RETURN(const std::string_view to, text(args[1], to_storage));
    TV_ASSIGN_OR_RETURN(const std::string_view from, text(args[2], from_storage));
    if (from.empty()) return RuntimeValue::text(std::string(source));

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

    std::string out;
    out.reserve(source.size());
    for (size_t pos = 0; pos < source.size();) {
      const char32_t c = next_char(source, pos);
      const char32_t mapped = pairing_of(c);
      if (mapped == kRemove) continue;
      append_char(out, mapped == kKeep ? c : mapped);
    }
    return checked_text("translate", std::move(out));
  });
}

}  // namespace tarnvel
