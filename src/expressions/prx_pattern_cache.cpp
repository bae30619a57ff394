/*
 * Finds and keeps compiled patterns in a vector ordered from least to most recently used. A hit is
 * rotated to the back, and keeping a new pattern at capacity drops the front entry.
 */
#include "expressions/prx_pattern_cache.h"

#include <algorithm>
#include <utility>

namespace tarnvel {

std::shared_ptr<const CompiledPrx> find_compiled_pattern(PrxPatternCache& cache, PrxForm form,
                                                         std::string_view pattern) {
  auto& entries = cache.entries;
  // Searched from the back, where the most recently used entries sit.
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].form != form || entries[i].pattern != pattern) continue;
    // Moves the hit to the back and the later entries down one, so the order stays intact; with 5
    // entries, a hit at index 2 ends at index 4.
    if (i + 1 != entries.size()) std::rotate(entries.begin() + i, entries.begin() + i + 1, entries.end());
    return entries.back().compiled;
  }
  return nullptr;
}

void keep_compiled_pattern(PrxPatternCache& cache, PrxForm form, std::string_view pattern,
                           std::shared_ptr<const CompiledPrx> compiled) {
  auto& entries = cache.entries;
  // Drops the least recently used entry first, so the size stays at most kCapacity.
  if (entries.size() >= PrxPatternCache::kCapacity) entries.erase(entries.begin());
  entries.push_back({form, std::string(pattern), std::move(compiled)});
}

}  // namespace tarnvel
