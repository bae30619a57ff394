// The text builtins that take words, slices and occurrences: countw, scan,
// substr, find, index and tranwrd. Positions and counts arrive as whole
// numbers held inside 64-bit range, so no position, however large, negative
// or NaN, overflows; a position beyond the text finds nothing.
#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/string_builtins.h"
#include "expressions/functions/text_search.h"
#include "unicode/ascii_words.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

using builtin_arguments::append_guarded;
using builtin_arguments::fits;
using builtin_arguments::guard_allocation;
using builtin_arguments::kMaxTextResultBytes;
using builtin_arguments::result_too_large_message;
using builtin_arguments::text;
using builtin_arguments::whole_number_argument;
using builtin_arguments::zero_based_position;

using text_search::kDefaultDelimiters;

// Byte offset just past at most `count` characters from byte `pos`: runs
// of ASCII a word at a time (each byte a character), other characters as
// forward decoding splits them.
size_t advance_chars(std::string_view s, size_t pos, uint64_t count) {
  namespace words = unicode::ascii_words;
  // Stops when the count is spent or the text ends, so a count beyond the text gives s.size();
  // e.g. "héllo" with count 2 from byte 0 ends at byte 3, 'h' being one byte and 'é' two.
  while (count != 0 && pos < s.size()) {
    // The eight-byte step is taken only when all eight bytes are ASCII and at least eight
    // characters are still wanted, so it cannot overshoot the count; any other case takes one
    // character.
    if (count >= 8 && pos + 8 <= s.size() && words::is_ascii(words::load(s.data() + pos))) {
      pos += 8;
      count -= 8;
      continue;
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      // A non-ASCII lead byte is left to decode_next, which moves pos past the character it
      // decodes.
      unicode::decode_next(s, pos);
    }
    --count;
  }
  return pos;
}

}  // namespace

BuiltinResult builtin_countw(BuiltinArgs args) {
  std::string storage, delimiter_storage;
  TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
  std::string_view delimiters = kDefaultDelimiters;
  if (args.size() > 1) {
    TV_ASSIGN_OR_RETURN(delimiters, text(args[1], delimiter_storage));
  }
  // The delimiter set is built afresh from the text on each call; word_count already gives the
  // number as a double.
  return RuntimeValue::number(text_search::word_count(source, text_search::CharSet(delimiters)));
}

Status append_scan(BuiltinArgs args, std::string& out) {
  // The lambda ignores the offset that append_guarded passes; scan appends at most one word.
  return append_guarded("scan", out, [&](size_t) -> Status {
    std::string storage, delimiter_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const int64_t n, whole_number_argument(args[1]));
    std::string_view delimiters = kDefaultDelimiters;
    if (args.size() > 2) {
      TV_ASSIGN_OR_RETURN(delimiters, text(args[2], delimiter_storage));
    }
    // All arguments are read before this check, so a count below 1 appends nothing but a bad
    // argument still fails.
    if (n < 1) return ok_status();
    const text_search::CharSet set(delimiters);
    size_t pos = 0;
    // Words are numbered from 1, and the loop ends at the n-th word or when next_word runs out;
    // e.g. "a  b c" with n = 2 appends "b", the empty piece between the two spaces not being a
    // word.
    for (int64_t i = 1;; ++i) {
      const std::optional<std::string_view> word = text_search::next_word(source, set, pos);
      if (!word) return ok_status();
      if (i == n) {
        out.append(*word);
        return ok_status();
      }
    }
  });
}

BuiltinResult builtin_scan(BuiltinArgs args) { return builtin_arguments::appended_text<append_scan>(args); }

Status append_substr(BuiltinArgs args, std::string& out) {
  return append_guarded("substr", out, [&](size_t) -> Status {
    std::string storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const int64_t position, whole_number_argument(args[1]));
    // UINT64_MAX marks that no length was given and the slice runs to the end; a negative length
    // becomes 0 and appends nothing.
    uint64_t length = UINT64_MAX;
    if (args.size() > 2) {
      TV_ASSIGN_OR_RETURN(const int64_t given, whole_number_argument(args[2]));
      length = given < 0 ? 0 : static_cast<uint64_t>(given);
    }
    // advance_chars stops at the text's end, so a start beyond the text gives begin ==
    // source.size() and an empty result.
    const size_t begin = advance_chars(source, 0, zero_based_position(position));
    // E.g. substr("héllo", 2, 2) skips one character to byte 1, then two characters to byte 4,
    // appending "él".
    const size_t end = length == UINT64_MAX ? source.size() : advance_chars(source, begin, length);
    out.append(source.substr(begin, end - begin));
    return ok_status();
  });
}

BuiltinResult builtin_substr(BuiltinArgs args) { return builtin_arguments::appended_text<append_substr>(args); }

BuiltinResult builtin_find(BuiltinArgs args) {
  return guard_allocation("find", [&]() -> BuiltinResult {
    std::string storage, search_storage, modifier_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const std::string_view search, text(args[1], search_storage));
    uint64_t start = 0;
    if (args.size() > 2) {
      TV_ASSIGN_OR_RETURN(const int64_t given, whole_number_argument(args[2]));
      start = zero_based_position(given);
    }
    bool case_insensitive = false;
    if (args.size() > 3) {
      TV_ASSIGN_OR_RETURN(const std::string_view modifiers, text(args[3], modifier_storage));
      // An 'i' anywhere in the modifiers, in either case, selects a case-insensitive search; other
      // modifier characters change nothing.
      case_insensitive = unicode::to_lower(modifiers).find('i') != std::string::npos;
    }
    return RuntimeValue::number(text_search::find_position(source, search, start, case_insensitive));
  });
}

BuiltinResult builtin_index(BuiltinArgs args) {
  return guard_allocation("index", [&]() -> BuiltinResult {
    std::string storage, search_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const std::string_view search, text(args[1], search_storage));
    // index takes no start or modifiers; find_position gives the 1-based position or 0.
    return RuntimeValue::number(text_search::index_position(source, search));
  });
}

Status append_tranwrd(BuiltinArgs args, std::string& out) {
  return append_guarded("tranwrd", out, [&](size_t start) -> Status {
    std::string storage, target_storage, replacement_storage;
    TV_ASSIGN_OR_RETURN(const std::string_view source, text(args[0], storage));
    TV_ASSIGN_OR_RETURN(const std::string_view target, text(args[1], target_storage));
    TV_ASSIGN_OR_RETURN(const std::string_view replacement, text(args[2], replacement_storage));
    const auto too_large = [] { return fail(result_too_large_message("tranwrd")); };

    if (target.empty()) {
      // The replacement goes before every character and at the end.
      const uint64_t insertions = unicode::char_count(source) + 1;
      // The division test keeps insertions * replacement.size() from overflowing before fits sees
      // it; an empty replacement adds nothing and skips it.
      if (!replacement.empty() && insertions > kMaxTextResultBytes / replacement.size()) return too_large();
      if (!fits(source.size(), insertions * replacement.size())) return too_large();
      out.reserve(start + source.size() + insertions * replacement.size());
      // Steps one decoded character at a time, so no replacement lands inside a multi-byte
      // character; e.g. "ab" with "-" gives "-a-b-", three insertions.
      for (size_t pos = 0; pos < source.size();) {
        const size_t begin = pos;
        unicode::decode_next(source, pos);
        out.append(replacement);
        out.append(source.substr(begin, pos - begin));
      }
      out.append(replacement);
      return ok_status();
    }

    // Matches do not overlap, since each search resumes at the previous match's end.
    const text_search::ExactSearch search(source, target);
    if (replacement.size() > target.size()) {
      // Only a growing replacement can push the result past the bound; count first.
      uint64_t occurrences = 0;
      // The counting pass walks the same matches as the replacing pass below, so the growth
      // checked is exact; e.g. "aaa" with target "aa" counts one match.
      for (auto match = search.next(0); match; match = search.next(match->end)) ++occurrences;
      const uint64_t growth_each = replacement.size() - target.size();
      // Same overflow guard as for the empty target: the product is only formed once it is known
      // to stay below the bound.
      if (occurrences > kMaxTextResultBytes / growth_each) return too_large();
      if (!fits(source.size(), occurrences * growth_each)) return too_large();
    }
    // Reserves for the unchanged length; a longer result grows as it is appended, its size already
    // checked above.
    out.reserve(start + source.size());
    size_t pos = 0;
    // Each match appends the text between the previous match's end and this match's start, then
    // the replacement.
    for (auto match = search.next(0); match; match = search.next(pos)) {
      out.append(source.substr(pos, match->begin - pos));
      out.append(replacement);
      pos = match->end;
    }
    // The tail after the last match, or the whole text when there was none.
    out.append(source.substr(pos));
    return ok_status();
  });
}

BuiltinResult builtin_tranwrd(BuiltinArgs args) { return builtin_arguments::appended_text<append_tranwrd>(args); }

}  // namespace tarnvel
