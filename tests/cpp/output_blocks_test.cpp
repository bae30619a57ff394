// Blocks for output buffers that are written in full at once: whatever the
// size (below the mapped size, around the 2 MiB of a large page, between
// large pages), the block holds every byte asked for, keeps what is written
// to it, can still grow, and goes back to the system. Released large blocks
// are kept for the next ones asked for, within the limit, and stay safe to
// use from threads and after fork().

#include "arrow_c/output_blocks.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

namespace tarnvel::arrow_c {
namespace {

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 12)); }

constexpr size_t kMiB = size_t{1} << 20;

TEST(OutputBlocks, BlocksToFillHoldEveryByteAskedFor) {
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

// Whether released blocks are kept in this build (not where every block
// comes from the heap, as under AddressSanitizer).
bool keeps_blocks() {
  release_retained_blocks();
  release_block(acquire_block(kMappedBlockMin));
  const bool kept = retained_bytes() != 0;
  release_retained_blocks();
  return kept;
}

TEST(RetainedBlocks, ReleasedBlocksServeTheNextOnesWithinTheLimit) {
  if (!keeps_blocks()) GTEST_SKIP() << "blocks come from the heap in this build";
  // A growing block takes a kept one up to four times its size, cut down
  // to that; a block to fill takes exactly its whole pages.
  const Block first = acquire_block(16 * kMiB);
  ASSERT_NE(first.bytes, nullptr);
  std::memset(first.bytes, 1, first.capacity);
  release_block(first);
  EXPECT_EQ(retained_bytes(), first.capacity);
  const Block again = acquire_block(3 * kMiB);
  EXPECT_EQ(again.bytes, first.bytes);
  EXPECT_GE(again.capacity, 3 * kMiB);
  EXPECT_LE(again.capacity, 16 * kMiB);
  EXPECT_EQ(retained_bytes(), 0u);
  std::memset(again.bytes, 2, again.capacity);  // every byte it claims is there
  release_block(again);
  const Block to_fill = acquire_block_to_fill(2 * kMiB + 5);
  EXPECT_EQ(to_fill.bytes, first.bytes);
  EXPECT_EQ(to_fill.capacity, 2 * kMiB + 4096);
  std::memset(to_fill.bytes, 3, to_fill.capacity);
  // A block larger than every kept one is fresh; blocks below the mapped
  // size are never kept.
  const Block larger = acquire_block(32 * kMiB);
  EXPECT_NE(larger.bytes, to_fill.bytes);
  release_block(larger);
  release_block(to_fill);
  release_block(acquire_block(kMappedBlockMin / 2));
  EXPECT_EQ(retained_bytes(), larger.capacity + to_fill.capacity);

  // Beyond the limit the oldest kept blocks go back to the system.
  release_retained_blocks();
  std::vector<Block> blocks;
  const size_t each = 64 * kMiB;
  for (size_t bytes = 0; bytes <= kRetainedBytesMax; bytes += each) blocks.push_back(acquire_block(each));
  for (const Block& block : blocks) release_block(block);
  EXPECT_LE(retained_bytes(), kRetainedBytesMax);
  EXPECT_GE(retained_bytes(), kRetainedBytesMax - each);
  const Block newest = acquire_block(each);
  EXPECT_EQ(newest.bytes, blocks.back().bytes);
  release_block(newest);
  release_retained_blocks();
  EXPECT_EQ(retained_bytes(), 0u);
}

TEST(RetainedBlocks, KeptBlocksGoBackInTimeWithoutFurtherUse) {
  if (!keeps_blocks()) GTEST_SKIP() << "blocks come from the heap in this build";
  keep_released_blocks_for(0.2);
  release_block(acquire_block(4 * kMiB));
  EXPECT_EQ(retained_bytes(), 4 * kMiB);
  // Nothing asks for or releases a block meanwhile.
  for (int i = 0; i < 100 && retained_bytes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(retained_bytes(), 0u);
  keep_released_blocks_for(kRetainedSeconds);
}

TEST(RetainedBlocks, ForkWhileAnotherThreadReleasesLeavesTheChildAbleToAskForBlocks) {
  if (!keeps_blocks()) GTEST_SKIP() << "blocks come from the heap in this build";
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) release_block(acquire_block(2 * kMiB));
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A lock left held at the fork would hang here (the test's time
      // limit ends it).
      const Block block = acquire_block(2 * kMiB);
      block.bytes[0] = 1;
      release_block(block);
      _exit(retained_bytes() != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop = true;
  churn.join();
  release_retained_blocks();
}

}  // namespace
}  // namespace tarnvel::arrow_c
