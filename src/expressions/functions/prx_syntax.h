// The pattern language of prxmatch() and prxchange() as the regular
// expression engine needs it. The program's patterns accept `(?<name>...)`
// groups and mean Unicode by \w, \d and \s, while the engine wants
// `(?P<name>...)` and reads those classes as ASCII; multi-line matching has no
// engine option and becomes a leading `(?m)`. The translation also measures
// the pattern's nesting before the engine sees it, so that no pattern can
// make the engine's parser recurse or allocate without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tarnvel {

// Deepest nesting of groups, repetitions, alternations, concatenations and
// bracketed classes that a pattern may have.
inline constexpr size_t kMaxPatternNesting = 250;
// Largest translated pattern handed to the engine (the size of the engine's
// compiled program is limited to the same amount).
inline constexpr size_t kMaxEnginePatternBytes = size_t{10} << 20;

// One place where the engine text differs from the pattern text.
struct PatternRewrite {
  size_t engine_start = 0, engine_end = 0;
  size_t pattern_start = 0, pattern_end = 0;
};

struct EnginePattern {
  std::string text;
  std::vector<PatternRewrite> rewrites;  // in text order
};

// The engine form of `expression`; fails with the nesting or size text.
Result<EnginePattern> translate_pattern(std::string_view expression, bool multi_line);

// The part of `expression` that became `engine_piece` (a piece of the
// engine text, as the engine quotes it in its error texts); the piece itself
// when it is not found in the engine text.
std::string pattern_piece(const EnginePattern& engine, std::string_view expression, std::string_view engine_piece);

}  // namespace tarnvel
