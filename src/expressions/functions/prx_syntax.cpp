#include "expressions/functions/prx_syntax.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// Word characters: Alphabetic, marks, decimal digits, connector punctuation
// and the joiners. Alphabetic is the letters, the letter numbers and a few
// symbols (circled and squared Latin letters) beside the marks.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// The same set for ICU, to compute its complement inside bracketed classes.
constexpr char16_t kIcuNonWordSet[] =
    u"[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\u200C\\u200D\\u24B6-\\u24E9"
    u"\\U0001F130-\\U0001F149\\U0001F150-\\U0001F169\\U0001F170-\\U0001F189]";
// The White_Space property.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kNonDigit = "\\P{Nd}";

std::string icu_non_word_items() {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(kIcuNonWordSet), status);
  std::string items;
  if (U_FAILURE(status)) return items;
  char buffer[40];
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(set.getRangeStart(i)),
                  static_cast<unsigned>(set.getRangeEnd(i)));
    items += buffer;
  }
  return items;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Nesting as a tree of nodes: a group, a repetition and a bracketed class
// each add a level over what they hold; a sequence of two or more items is a
// concatenation node and two or more branches an alternation node, each a
// level of its own. Single literals, escapes, anchors and flag settings add
// none. One frame per open group, measured bottom-up.
struct NestingFrame {
  size_t deepest_branch = 0;
  size_t bars = 0;
  size_t items = 0;
  size_t deepest_item = 0;
  size_t last_item = 0;
  bool has_item = false;

  void add_item(size_t depth) {
    ++items;
    last_item = depth;
    has_item = true;
    deepest_item = std::max(deepest_item, depth);
  }
  void repeat_last() {
    if (!has_item) return;  // the engine reports the missing operand
    ++last_item;
    deepest_item = std::max(deepest_item, last_item);
  }
  void end_branch() {
    deepest_branch = std::max(deepest_branch, deepest_item + (items > 1 ? 1 : 0));
    items = deepest_item = last_item = 0;
    has_item = false;
  }
  size_t depth() {
    end_branch();
    return deepest_branch + (bars > 0 ? 1 : 0);
  }
};

class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) {}

  Result<EnginePattern> run(bool multi_line) {
    if (multi_line) replace(0, 0, "(?m)");
    frames_.emplace_back();
    while (pos_ < in_.size() && !too_large_) step();
    while (frames_.size() > 1) close_group();  // the engine reports the missing ')'
    const size_t depth = frames_.back().depth();
    if (depth > kMaxPatternNesting) {
      return fail("pattern nesting limit exceeded: the pattern nests " + std::to_string(depth) +
                  " levels deep, more than " + std::to_string(kMaxPatternNesting));
    }
    if (too_large_ || out_.size() + (in_.size() - copied_) > kMaxEnginePatternBytes) {
      return fail("pattern too large - its engine form exceeds the limit of " +
                  std::to_string(kMaxEnginePatternBytes) + " bytes");
    }
    flush(in_.size());
    return EnginePattern{std::move(out_), std::move(rewrites_)};
  }

 private:
  char peek(size_t at) const { return at < in_.size() ? in_[at] : '\0'; }

  // Copies the untouched pattern text up to `to`.
  void flush(size_t to) {
    if (to > copied_) out_.append(in_.substr(copied_, to - copied_));
    copied_ = std::max(copied_, to);
  }

  void replace(size_t start, size_t end, std::string_view with) {
    flush(start);
    if (out_.size() + with.size() > kMaxEnginePatternBytes) {
      too_large_ = true;
      return;
    }
    rewrites_.push_back({out_.size(), out_.size() + with.size(), start, end});
    out_.append(with);
    copied_ = end;
  }

  void replace_wrapped(size_t start, size_t end, std::string_view open, std::string_view items) {
    std::string text;
    text.reserve(open.size() + items.size() + 1);
    text.append(open).append(items).push_back(']');
    replace(start, end, text);
  }

  // Advances past one character of the pattern (a whole UTF-8 sequence).
  void skip_char() { unicode::decode_next(in_, pos_); }

  // Past a `{...}` that starts at pos_, or past one character without it.
  void skip_braced_or_char() {
    if (peek(pos_) == '{') {
      const size_t close = in_.find('}', pos_);
      pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    } else if (pos_ < in_.size()) {
      skip_char();
    }
  }

  void step() {
    NestingFrame& frame = frames_.back();
    const char c = in_[pos_];
    switch (c) {
      case '\\':
        escape_outside_class();
        return;
      case '[':
        bracketed_class();
        frames_.back().add_item(1);
        return;
      case '(':
        open_paren();
        return;
      case ')':
        ++pos_;
        if (frames_.size() > 1) {
          close_group();
        } else {
          frame.add_item(0);  // the engine reports the unexpected ')'
        }
        return;
      case '|':
        ++pos_;
        frame.end_branch();
        ++frame.bars;
        return;
      case '*':
      case '+':
      case '?':
        ++pos_;
        repetition_suffix(frame);
        return;
      case '{':
        if (counted_repetition()) {
          repetition_suffix(frame);
        } else {
          ++pos_;
          frame.add_item(0);
        }
        return;
      default:
        skip_char();
        frame.add_item(0);
        return;
    }
  }

  void repetition_suffix(NestingFrame& frame) {
    if (peek(pos_) == '?') ++pos_;  // non-greedy form of the same repetition
    frame.repeat_last();
  }

  // {n}, {n,} or {n,m} at pos_: consumes it and says so.
  bool counted_repetition() {
    size_t at = pos_ + 1;
    const size_t digits_start = at;
    while (is_ascii_digit(peek(at))) ++at;
    if (at == digits_start) return false;
    if (peek(at) == ',') {
      ++at;
      while (is_ascii_digit(peek(at))) ++at;
    }
    if (peek(at) != '}') return false;
    pos_ = at + 1;
    return true;
  }

  void open_paren() {
    const size_t start = pos_;
    if (peek(start + 1) != '?') {
      pos_ = start + 1;
      frames_.emplace_back();
      return;
    }
    const size_t after = start + 2;
    const char kind = peek(after);
    if (kind == 'P' && peek(after + 1) == '<') {
      named_group(start, after + 2, false);
      return;
    }
    if (kind == '<' && peek(after + 1) != '=' && peek(after + 1) != '!') {
      named_group(start, after + 1, true);
      return;
    }
    size_t at = after;
    while (is_ascii_alpha(peek(at)) || peek(at) == '-') ++at;
    if (peek(at) == ')') {  // flags for the rest of the group: no level
      pos_ = at + 1;
      frames_.back().add_item(0);
      return;
    }
    pos_ = peek(at) == ':' ? at + 1 : after;
    frames_.emplace_back();
  }

  // `(?P<name>` or `(?<name>` starting at `start`, the name at `name_start`.
  void named_group(size_t start, size_t name_start, bool needs_rewrite) {
    if (needs_rewrite) replace(start, name_start, "(?P<");
    const size_t close = in_.find('>', name_start);
    pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    frames_.emplace_back();
  }

  void close_group() {
    const size_t inner = frames_.back().depth();
    frames_.pop_back();
    frames_.back().add_item(inner + 1);
  }

  // \x.. and \p{..} / \P{..}: the escape and its operand pass through
  // unchanged. Returns false for any other escape letter.
  bool skip_operand_escape(char e) {
    if (e != 'x' && e != 'p' && e != 'P') return false;
    ++pos_;
    if (e == 'x' && peek(pos_) != '{') {
      for (int i = 0; i < 2 && pos_ < in_.size(); ++i) skip_char();
    } else {
      skip_braced_or_char();
    }
    return true;
  }

  void escape_outside_class() {
    const size_t start = pos_;
    pos_ += 1;
    if (pos_ >= in_.size() || skip_operand_escape(in_[pos_])) {
      // A trailing backslash passes on too: the engine reports it.
      frames_.back().add_item(0);
      return;
    }
    const char e = in_[pos_];
    switch (e) {
      case 'Q': {  // literal text up to \E
        const size_t end = in_.find("\\E", pos_ + 1);
        const size_t stop = end == std::string_view::npos ? in_.size() : end;
        size_t at = pos_ + 1;
        while (at < stop) {
          unicode::decode_next(in_, at);
          frames_.back().add_item(0);
        }
        pos_ = end == std::string_view::npos ? in_.size() : end + 2;
        return;
      }
      case 'w':
        ++pos_;
        replace_wrapped(start, pos_, "[", kWordItems);
        break;
      case 'W':
        ++pos_;
        replace_wrapped(start, pos_, "[^", kWordItems);
        break;
      case 's':
        ++pos_;
        replace_wrapped(start, pos_, "[", kSpaceItems);
        break;
      case 'S':
        ++pos_;
        replace_wrapped(start, pos_, "[^", kSpaceItems);
        break;
      case 'd':
        ++pos_;
        replace(start, pos_, kDigit);
        break;
      case 'D':
        ++pos_;
        replace(start, pos_, kNonDigit);
        break;
      default:
        skip_char();
        break;
    }
    frames_.back().add_item(0);
  }

  // A bracketed class from pos_ (at '[') to its closing ']'.
  void bracketed_class() {
    pos_ += 1;
    if (peek(pos_) == '^') ++pos_;
    if (peek(pos_) == ']') ++pos_;  // a leading ']' is a member
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == '[' && peek(pos_ + 1) == ':') {
        const size_t close = in_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          pos_ = close + 2;
          continue;
        }
      }
      if (c == '\\') {
        escape_inside_class();
        continue;
      }
      skip_char();
    }
  }

  void escape_inside_class() {
    const size_t start = pos_;
    pos_ += 1;
    if (pos_ >= in_.size() || skip_operand_escape(in_[pos_])) return;
    const char e = in_[pos_];
    switch (e) {
      case 'w':
        ++pos_;
        replace(start, pos_, kWordItems);
        return;
      case 'W':
        ++pos_;
        if (non_word_items_.empty()) non_word_items_ = icu_non_word_items();
        replace(start, pos_, non_word_items_);
        return;
      case 's':
        ++pos_;
        replace(start, pos_, kSpaceItems);
        return;
      case 'S':
        ++pos_;
        replace(start, pos_, kNonSpaceItems);
        return;
      case 'd':
        ++pos_;
        replace(start, pos_, kDigit);
        return;
      case 'D':
        ++pos_;
        replace(start, pos_, kNonDigit);
        return;
      default:
        skip_char();
        return;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t copied_ = 0;
  bool too_large_ = false;
  std::string out_;
  std::vector<PatternRewrite> rewrites_;
  std::vector<NestingFrame> frames_;
  std::string non_word_items_;
};

size_t pattern_start_of(const EnginePattern& engine, size_t at) {
  size_t pattern_pos = at;
  for (const PatternRewrite& r : engine.rewrites) {
    if (at < r.engine_start) break;
    if (at < r.engine_end) return r.pattern_start;
    pattern_pos = at - r.engine_end + r.pattern_end;
  }
  return pattern_pos;
}

size_t pattern_end_of(const EnginePattern& engine, size_t at) {
  size_t pattern_pos = at;
  for (const PatternRewrite& r : engine.rewrites) {
    if (at <= r.engine_start) break;
    if (at <= r.engine_end) return r.pattern_end;
    pattern_pos = at - r.engine_end + r.pattern_end;
  }
  return pattern_pos;
}

}  // namespace

Result<EnginePattern> translate_pattern(std::string_view expression, bool multi_line) {
  return Translator(expression).run(multi_line);
}

std::string pattern_piece(const EnginePattern& engine, std::string_view expression, std::string_view engine_piece) {
  if (engine.rewrites.empty() || engine_piece.empty()) return std::string(engine_piece);
  const size_t at = engine.text.find(engine_piece);
  if (at == std::string::npos) return std::string(engine_piece);
  const size_t start = std::min(pattern_start_of(engine, at), expression.size());
  const size_t end = std::min(pattern_end_of(engine, at + engine_piece.size()), expression.size());
  if (end < start) return std::string(engine_piece);
  return std::string(expression.substr(start, end - start));
}

}  // namespace tarnvel
