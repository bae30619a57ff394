// Memory blocks for the buffers of output arrays. Large blocks that a
// consumer has released are kept for the next output rather than handed
// back to the system: a fresh block costs a page fault and the zeroing of
// a page for every 4 KiB written to it, which takes longer than writing
// the output itself. The blocks kept are bounded (kKeptBytes); the rest go
// back at once. Every block comes from std::malloc, so a block may also
// be handed to std::realloc or std::free by its owner; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel::arrow_c {

#if defined(__SANITIZE_ADDRESS__)
#define TARNVEL_FREES_EVERY_BLOCK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNVEL_FREES_EVERY_BLOCK 1
#endif
#endif

// Blocks from this size up are kept when released; smaller ones are freed.
inline constexpr size_t kKeptBlockMin = size_t{1} << 20;
// At most this many bytes of released blocks are kept; none under
// AddressSanitizer, which then sees every block freed and catches a use
// after the release.
#ifdef TARNVEL_FREES_EVERY_BLOCK
inline constexpr size_t kKeptBytes = 0;
#else
inline constexpr size_t kKeptBytes = size_t{256} << 20;
#endif

struct Block {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
};

// A block of at least `size` bytes (the smallest kept one that fits, where
// one does); {nullptr, 0} when memory runs out.
Block acquire_block(size_t size);

// Gives a block back for good: kept, or freed.
void release_block(Block block);

}  // namespace tarnvel::arrow_c
