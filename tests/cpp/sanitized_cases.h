// How many of a test's random or generated cases to run. With the
// sanitizers each case costs ten to fifty times more, and the optimised
// build runs every case; there a tenth of them (at least one) still takes
// the memory checks through every path the cases reach.
#pragma once

#include <cstddef>

namespace tarnvel::testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

constexpr std::size_t cases_to_run(std::size_t all) { return kSanitized ? (all + 9) / 10 : all; }

}  // namespace tarnvel::testing_support
