// Blocks for output buffers that are written in full at once: whatever the
// size (below the mapped size, around the 2 MiB of a large page, between
// large pages), the block holds every byte asked for, keeps what is written
// to it, can still grow, and goes back to the system.

#include "arrow_c/output_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tarnvel::arrow_c {
namespace {

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 12)); }

TEST(OutputBlocks, BlocksToFillHoldEveryByteAskedFor) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t size : std::initializer_list<size_t>{1, 4095, kMappedBlockMin - 1, kMappedBlockMin, 2 * kMiB - 1,
                                                         2 * kMiB, 2 * kMiB + 4097, 8000000, 6 * kMiB + 123}) {
    Block block = acquire_block_to_fill(size);
    ASSERT_NE(block.bytes, nullptr) << size;
    ASSERT_GE(block.capacity, size) << size;
    for (size_t i = 0; i < size; ++i) block.bytes[i] = pattern(i);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block.bytes[i], pattern(i)) << "byte " << i << " of " << size;
    // Growing keeps the bytes written.
    Block grown = grow_block(block, size, size + 3 * kMiB);
    ASSERT_NE(grown.bytes, nullptr) << size;
    ASSERT_GE(grown.capacity, size + 3 * kMiB);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(grown.bytes[i], pattern(i)) << "byte " << i << " of " << size;
    std::memset(grown.bytes + size, 7, 3 * kMiB);
    release_block(grown);
  }
}

}  // namespace
}  // namespace tarnvel::arrow_c
