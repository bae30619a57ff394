// Asking for memory before a loop reads it. The export and the row loop
// stream through columns far larger than the caches, and a loop with a
// long chain of work a row keeps few reads in flight: without help it
// waits on memory for much of its time. These loops ask for the line some
// way ahead of the one they read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel {

// Bytes ahead of the read: enough lines in flight to cover memory's
// latency, few enough that they stay in the first-level cache until read.
inline constexpr size_t kPrefetchAhead = 1024;

// Asks for the cache line `ahead` bytes after `at`, into the first-level
// cache, or with `second_level` only as far as the second (for a line
// read a whole chunk later, which would leave the first before then). A
// prefetch never faults, so the address may lie past the end of the
// buffer; it is formed as an integer, since a pointer may not point there.
[[gnu::always_inline]] inline void prefetch_ahead(const void* at, size_t ahead = kPrefetchAhead,
                                                  bool second_level = false) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(at) + ahead;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The instruction itself: the compiler takes __builtin_prefetch for no
  // effect at all, and drops a call it does not inline of a function that
  // only prefetches.
  if (second_level) {
    asm volatile("prefetcht1 (%0)" : : "r"(address));
  } else {
    asm volatile("prefetcht0 (%0)" : : "r"(address));
  }
#else
  if (second_level) {
    __builtin_prefetch(reinterpret_cast<const void*>(address), 0, 2);
  } else {
    __builtin_prefetch(reinterpret_cast<const void*>(address));
  }
#endif
}

}  // namespace tarnvel
