// The pattern texts of prxmatch() and prxchange(): the slash-delimited forms
// with trailing flag letters, and their compilation with the engine settings
// every call uses (Unicode, leftmost-first, the flag switches, a limit of
// 10 MiB on the compiled program).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "expressions/functions/prx_template.h"
#include "support/result.h"

namespace tarnvel {

inline constexpr int64_t kMaxCompiledPatternBytes = int64_t{10} << 20;

struct PrxFlags {
  bool case_insensitive = false;  // i
  bool multi_line = false;        // m: ^ and $ also match at line breaks
  bool dot_all = false;           // s: the dot also matches a line break
  bool extended = false;          // x: accepted, changes nothing
};

// A compiled expression, with the replacement template of prxchange()'s form.
struct CompiledPrx {
  std::unique_ptr<re2::RE2> regex;
  ReplacementTemplate replacement;
};

Result<PrxFlags> parse_prx_flags(std::string_view flags);

// "/expr/flags" or a bare expression (prxmatch's form).
Result<std::shared_ptr<const CompiledPrx>> compile_prx_pattern(std::string_view pattern);
// "s/expr/replacement/flags" (prxchange's form).
Result<std::shared_ptr<const CompiledPrx>> parse_prxchange_pattern(std::string_view pattern);

}  // namespace tarnvel
