/*
 * Turns a prxchange() replacement text into a list of pieces, each either literal text or a
 * capture group number resolved once against the compiled expression, then expands that list for
 * each match. parse_replacement_template scans from one '$' to the next, merges neighbouring
 * literal text into a single piece and records the highest group used, so the caller knows how
 * many submatches to ask the engine for. expanded_size lets a caller check the result size before
 * append_expansion copies anything.
 */
#include "expressions/functions/prx_template.h"

#include <limits>

namespace tarnvel {
namespace {

bool is_reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An empty reference such as "${}" is not a number, so it goes to the name lookup.
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// The group that `ref` names, or -1 when the expression has no such group.
int resolve_group(std::string_view ref, const re2::RE2& regex) {
  if (all_digits(ref)) {
    const int groups = regex.NumberOfCapturingGroups();
    long long number = 0;
    for (char c : ref) {
      // The number is checked against the group count after each digit, so a long run never
      // overflows. With 2 groups, "12" fails at 12 > 2, and "007" resolves to group 7 only if that
      // many groups exist.
      number = number * 10 + (c - '0');
      if (number > groups) return -1;
    }
    return static_cast<int>(number);
  }
  const auto& names = regex.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

void add_literal(ReplacementTemplate& out, std::string_view text) {
  if (text.empty()) return;
  // A new literal piece starts only after a group piece, so "a$$b" becomes the single literal
  // "a$b".
  if (out.pieces.empty() || out.pieces.back().group >= 0) out.pieces.push_back({});
  out.pieces.back().literal.append(text);
}

void add_group(ReplacementTemplate& out, int group) {
  if (group < 0) return;  // an unknown group inserts nothing
  out.pieces.push_back({std::string(), group});
  // Group 3 makes submatches 4, since the engine must report groups 0 through 3.
  if (group + 1 > out.submatches) out.submatches = group + 1;
}

}  // namespace

ReplacementTemplate parse_replacement_template(std::string_view text, const re2::RE2& regex) {
  ReplacementTemplate out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) {
      add_literal(out, text.substr(pos));
      break;
    }
    add_literal(out, text.substr(pos, dollar - pos));
    const size_t next = dollar + 1;
    if (next < text.size() && text[next] == '$') {
      add_literal(out, "$");
      pos = next + 1;
      continue;
    }
    if (next < text.size() && text[next] == '{') {
      const size_t close = text.find('}', next + 1);
      if (close != std::string_view::npos) {
        add_group(out, resolve_group(text.substr(next + 1, close - next - 1), regex));
        pos = close + 1;
        continue;
      }
    }
    size_t end = next;
    while (end < text.size() && is_reference_char(text[end])) ++end;
    // pos stays just after the '$', so the next character is scanned again as text. For "${x"
    // without '}', this gives the literal "$" and then "{x".
    if (end == next) {  // a lone $ (or one before an unclosed '{') is itself
      add_literal(out, "$");
      pos = next;
      continue;
    }
    add_group(out, resolve_group(text.substr(next, end - next), regex));
    pos = end;
  }
  return out;
}

size_t expanded_size(const ReplacementTemplate& replacement, std::span<const re2::StringPiece> groups) {
  size_t total = 0;
  for (const ReplacementPiece& piece : replacement.pieces) {
    const size_t size =
        piece.group < 0 ? piece.literal.size()
                        : (static_cast<size_t>(piece.group) < groups.size() ? groups[piece.group].size() : 0);
    // The sum saturates instead of wrapping, so a caller comparing it against a limit still
    // rejects it.
    if (size > std::numeric_limits<size_t>::max() - total) return std::numeric_limits<size_t>::max();
    total += size;
  }
  return total;
}

void append_expansion(const ReplacementTemplate& replacement, std::span<const re2::StringPiece> groups,
                      std::string& out) {
  for (const ReplacementPiece& piece : replacement.pieces) {
    if (piece.group < 0) {
      out.append(piece.literal);
    } else if (static_cast<size_t>(piece.group) < groups.size() && groups[piece.group].data() != nullptr) {
      out.append(groups[piece.group].data(), groups[piece.group].size());
    }
  }
}

}  // namespace tarnvel
