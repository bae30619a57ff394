// The compiled patterns of the current call's prxmatch() and prxchange()
// calls. Patterns are usually literals, so the same few texts come back on
// every row; keeping their compiled forms for the call saves compiling them
// per row. Small and most-recently-used, so that patterns computed per row
// cannot make it grow.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel {

struct CompiledPrx;  // expressions/functions/prx_pattern.h

enum class PrxForm : unsigned char { Match, Change };

struct PrxPatternCache {
  struct Entry {
    PrxForm form;
    std::string pattern;
    std::shared_ptr<const CompiledPrx> compiled;
  };
  static constexpr size_t kCapacity = 8;
  std::vector<Entry> entries;  // least recently used first
};

// The compiled form of `pattern`, or null when it is not kept.
std::shared_ptr<const CompiledPrx> find_compiled_pattern(PrxPatternCache& cache, PrxForm form,
                                                         std::string_view pattern);
void keep_compiled_pattern(PrxPatternCache& cache, PrxForm form, std::string_view pattern,
                           std::shared_ptr<const CompiledPrx> compiled);

}  // namespace tarnvel
