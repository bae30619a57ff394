// Replacement templates of prxchange(): literal text with references to the
// match's capture groups. $$ is a dollar sign; $ followed by the longest run
// of ASCII letters, digits and '_' names a group, by number when the run is
// all digits (0 is the whole match) and by name otherwise; ${ref} does the
// same for the text between the braces, so that text can follow directly.
// Any other $ is itself. A group that does not exist, or did not take part
// in the match, inserts nothing.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel {

struct ReplacementPiece {
  std::string literal;  // inserted as is when `group` < 0
  int group = -1;       // capture group whose text is inserted
};

struct ReplacementTemplate {
  std::vector<ReplacementPiece> pieces;
  // Submatches a match must report for the expansion: 1 + the highest group used.
  int submatches = 1;
};

// Resolves the group references against `regex` once, so that expanding per
// match only copies.
ReplacementTemplate parse_replacement_template(std::string_view text, const re2::RE2& regex);

// Bytes that expanding the template for `groups` appends (may exceed any
// size that can be allocated; saturates at SIZE_MAX).
size_t expanded_size(const ReplacementTemplate& replacement, std::span<const re2::StringPiece> groups);
void append_expansion(const ReplacementTemplate& replacement, std::span<const re2::StringPiece> groups,
                      std::string& out);

}  // namespace tarnvel
