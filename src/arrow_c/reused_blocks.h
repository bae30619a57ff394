// Memory blocks for the buffers of output arrays. Large blocks are mapped
// pages of their own, and those that a consumer has released are kept for
// the next output rather than handed back to the system: a fresh block
// costs a page fault and the zeroing of a page for every 4 KiB written to
// it, which takes longer than writing the output itself. The blocks kept
// are bounded (kKeptBytes), and go back to the system as soon as a block
// that none of them fits has to be made, so that keeping them never adds
// to the memory an output takes. Small blocks come from std::malloc. Safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define TARNVEL_FREES_EVERY_BLOCK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNVEL_FREES_EVERY_BLOCK 1
#endif
#endif

namespace tarnvel::arrow_c {

// Blocks from this size up are large.
inline constexpr size_t kKeptBlockMin = size_t{1} << 20;
// At most this many bytes of released blocks are kept. Under
// AddressSanitizer every block comes from std::malloc and none is kept, so
// that it sees every block freed and catches a use after the release.
#ifdef TARNVEL_FREES_EVERY_BLOCK
inline constexpr size_t kKeptBytes = 0;
#else
inline constexpr size_t kKeptBytes = size_t{256} << 20;
#endif

struct Block {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
};

// A block of at least `size` bytes (a large one: the smallest kept one of
// up to four times that, where one fits); {nullptr, 0} when memory runs
// out.
Block acquire_block(size_t size);

// A block of at least `size` bytes (more than block.capacity) holding the
// first `used` bytes of `block`, which is given up; {nullptr, 0}, with
// `block` left as it was, when memory runs out.
Block grow_block(Block block, size_t used, size_t size);

// Gives a block back for good: kept, or returned to the system.
void release_block(Block block);

}  // namespace tarnvel::arrow_c
