#include "expressions/functions/regex_builtins.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/prx_pattern.h"
#include "expressions/prx_pattern_cache.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

namespace args_of = builtin_arguments;

// prxchange() with a positive count searches the whole current text again
// in every round, so its cost is rounds times text length. Every round is
// charged its text plus a fixed amount for the search itself, and the rounds
// stop with an error once the charge passes this bound.
constexpr uint64_t kMaxRoundWork = uint64_t{1} << 31;
constexpr uint64_t kRoundOverhead = 256;

std::string round_work_message() {
  return "prxchange() rounds would process more than " + std::to_string(kMaxRoundWork) + " bytes of text";
}

Result<std::shared_ptr<const CompiledPrx>> pattern_for_call(ExecutionState& state, PrxForm form,
                                                            std::string_view pattern) {
  if (auto kept = find_compiled_pattern(state.prx_patterns, form, pattern)) return kept;
  TV_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledPrx> compiled,
                      form == PrxForm::Match ? compile_prx_pattern(pattern) : parse_prxchange_pattern(pattern));
  keep_compiled_pattern(state.prx_patterns, form, pattern, compiled);
  return compiled;
}

// Leftmost-first match in `text` starting at or after byte `from`; the text
// before `from` still counts as context for anchors and word boundaries.
bool find_match(const re2::RE2& regex, std::string_view text, size_t from, std::span<re2::StringPiece> groups) {
  return regex.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED,
                     groups.data(), static_cast<int>(groups.size()));
}

size_t offset_in(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

// Every non-overlapping match, left to right, in one pass. After an empty
// match the search moves on by one character, and an empty match right where
// the previous match ended is not replaced.
BuiltinResult replace_all(const CompiledPrx& compiled, std::string_view text) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(compiled.replacement.submatches));
  std::string out;
  size_t copied = 0;
  size_t search_from = 0;
  size_t previous_end = std::string_view::npos;
  while (search_from <= text.size() && find_match(*compiled.regex, text, search_from, groups)) {
    const size_t start = offset_in(text, groups[0]);
    const size_t end = start + groups[0].size();
    if (start == end) {
      search_from = end;
      if (end < text.size()) {
        unicode::decode_next(text, search_from);
      } else {
        search_from = text.size() + 1;
      }
      if (end == previous_end) continue;
    } else {
      search_from = end;
    }
    previous_end = end;
    const size_t kept = start - copied;
    const size_t inserted = expanded_size(compiled.replacement, groups);
    if (!args_of::fits(out.size(), kept) || !args_of::fits(out.size() + kept, inserted))
      return fail(args_of::result_too_large_message("prxchange"));
    out.append(text.substr(copied, kept));
    append_expansion(compiled.replacement, groups, out);
    copied = end;
  }
  if (!args_of::fits(out.size(), text.size() - copied)) return fail(args_of::result_too_large_message("prxchange"));
  out.append(text.substr(copied));
  return RuntimeValue::text(std::move(out));
}

// Up to `times` rounds, each replacing the leftmost match of the text that
// the previous round left, so inserted text can match again.
BuiltinResult replace_rounds(const CompiledPrx& compiled, std::string_view text, int64_t times) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(compiled.replacement.submatches));
  std::string current(text);
  std::string next;
  uint64_t work = 0;
  for (int64_t round = 0; round < times; ++round) {
    work += current.size() + kRoundOverhead;
    if (work > kMaxRoundWork) return fail(round_work_message());
    if (!find_match(*compiled.regex, current, 0, groups)) break;
    const size_t start = offset_in(current, groups[0]);
    const size_t end = start + groups[0].size();
    const size_t inserted = expanded_size(compiled.replacement, groups);
    const size_t kept = current.size() - (end - start);
    if (!args_of::fits(kept, inserted)) return fail(args_of::result_too_large_message("prxchange"));
    next.clear();
    next.reserve(kept + inserted);
    next.append(current, 0, start);
    append_expansion(compiled.replacement, groups, next);
    // A round that gives back the text it was given would do the same in
    // every later round: the rounds have reached their result.
    if (next.size() - start == end - start && next.compare(start, end - start, current, start, end - start) == 0)
      break;
    next.append(current, end, std::string::npos);
    std::swap(current, next);
  }
  return RuntimeValue::text(std::move(current));
}

}  // namespace

BuiltinResult builtin_prxmatch(BuiltinArgs args, ExecutionState& state) {
  std::string pattern_storage;
  std::string text_storage;
  TV_ASSIGN_OR_RETURN(const std::string_view pattern, args_of::text(args[0], pattern_storage));
  TV_ASSIGN_OR_RETURN(const std::string_view text, args_of::text(args[1], text_storage));
  return args_of::guard_allocation("prxmatch", [&]() -> BuiltinResult {
    TV_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledPrx> compiled,
                        pattern_for_call(state, PrxForm::Match, pattern));
    re2::StringPiece match[1];
    if (!find_match(*compiled->regex, text, 0, match)) return RuntimeValue::number(0.0);
    const size_t chars_before = unicode::char_count(text.substr(0, offset_in(text, match[0])));
    return RuntimeValue::number(static_cast<double>(chars_before) + 1.0);
  });
}

BuiltinResult builtin_prxchange(BuiltinArgs args, ExecutionState& state) {
  std::string pattern_storage;
  std::string text_storage;
  TV_ASSIGN_OR_RETURN(const std::string_view pattern, args_of::text(args[0], pattern_storage));
  TV_ASSIGN_OR_RETURN(const int64_t times, args_of::whole_number_argument(args[1]));
  TV_ASSIGN_OR_RETURN(const std::string_view text, args_of::text(args[2], text_storage));
  return args_of::guard_allocation("prxchange", [&]() -> BuiltinResult {
    TV_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledPrx> compiled,
                        pattern_for_call(state, PrxForm::Change, pattern));
    if (times <= 0) return replace_all(*compiled, text);
    return replace_rounds(*compiled, text, times);
  });
}

}  // namespace tarnvel
