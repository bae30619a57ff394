#include "arrow_c/output_blocks.h"

#include <cstdlib>
#include <cstring>

// Under AddressSanitizer every block comes from the heap, so that it sees
// each block freed and catches a use after the release.
#if defined(__SANITIZE_ADDRESS__)
#define TARNVEL_HEAP_BLOCKS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNVEL_HEAP_BLOCKS_ONLY 1
#endif
#endif

#if defined(__linux__) && !defined(TARNVEL_HEAP_BLOCKS_ONLY)
#include <sys/mman.h>
#define TARNVEL_MAPS_LARGE_BLOCKS 1
#endif

namespace tarnvel::arrow_c {
namespace {

#ifdef TARNVEL_MAPS_LARGE_BLOCKS
constexpr size_t kPage = 4096;

size_t whole_pages(size_t size) { return (size + kPage - 1) / kPage * kPage; }

// A mapping of whole huge pages starts on a huge page's boundary (the
// system places such mappings so), which lets every part of it become one.
size_t mapped_size(size_t size) {
  if (size < 2 * kHugePageBytes) return whole_pages(size);
  return (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

Block map_block(size_t size) {
  const size_t capacity = mapped_size(size);
  void* bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return Block{};
  return Block{static_cast<uint8_t*>(bytes), capacity};
}

void unmap_block(Block block) { munmap(block.bytes, block.capacity); }

// Pages of 2 MiB where the system gives them for the asking: a block
// written in full right away then takes one page fault for each 2 MiB
// instead of each 4 KiB, and the kernel clears the pages in one go. The
// mapping starts on a 2 MiB boundary so that every whole 2 MiB of it can be
// such a page; a part of 2 MiB at its end stays in small pages, so the
// block holds no memory beyond its last small page.
Block map_block_to_fill(size_t size) {
  const size_t capacity = whole_pages(size);
  if (capacity < kHugePageBytes) return map_block(size);
  const size_t reach = capacity + kHugePageBytes - kPage;
  void* mapped = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return Block{};
  auto* start = static_cast<uint8_t*>(mapped);
  const auto address = reinterpret_cast<uintptr_t>(start);
  auto* aligned = start + ((kHugePageBytes - address % kHugePageBytes) % kHugePageBytes);
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  uint8_t* const end = start + reach;
  if (aligned + capacity < end) munmap(aligned + capacity, static_cast<size_t>(end - (aligned + capacity)));
  // Only advice: where it is refused the block keeps small pages.
  madvise(aligned, capacity, MADV_HUGEPAGE);
  return Block{aligned, capacity};
}

Block remap_block(Block block, size_t size) {
  const size_t capacity = mapped_size(size);
  void* bytes = mremap(block.bytes, block.capacity, capacity, MREMAP_MAYMOVE);
  if (bytes == MAP_FAILED) return Block{};
  return Block{static_cast<uint8_t*>(bytes), capacity};
}
#else
Block map_block(size_t size) {
  auto* bytes = static_cast<uint8_t*>(std::malloc(size));
  return bytes == nullptr ? Block{} : Block{bytes, size};
}

void unmap_block(Block block) { std::free(block.bytes); }

Block map_block_to_fill(size_t size) { return map_block(size); }

Block remap_block(Block block, size_t size) {
  auto* bytes = static_cast<uint8_t*>(std::realloc(block.bytes, size));
  return bytes == nullptr ? Block{} : Block{bytes, size};
}
#endif

}  // namespace

Block acquire_block(size_t size) {
  if (size < kMappedBlockMin) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    return bytes == nullptr ? Block{} : Block{bytes, size};
  }
  return map_block(size);
}

Block acquire_block_to_fill(size_t size) {
  if (size < kMappedBlockMin) return acquire_block(size);
  return map_block_to_fill(size);
}

Block grow_block(Block block, size_t used, size_t size) {
  if (size < kMappedBlockMin) {
    auto* bytes = static_cast<uint8_t*>(std::realloc(block.bytes, size));
    return bytes == nullptr ? Block{} : Block{bytes, size};
  }
  // The block's own pages moved to a larger place, without copying them.
  if (block.capacity >= kMappedBlockMin) return remap_block(block, size);
  // From a small block to a large one.
  const Block grown = acquire_block(size);
  if (grown.bytes == nullptr) return Block{};
  if (used != 0) std::memcpy(grown.bytes, block.bytes, used);
  std::free(block.bytes);
  return grown;
}

void expect_sequential_writes(Block block) {
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  // The whole mapping, not its whole huge pages only: a block must stay one
  // mapping of the same kind, or growing it in place (mremap) fails.
  if (block.capacity >= 2 * kHugePageBytes) madvise(block.bytes, block.capacity, MADV_HUGEPAGE);
#else
  (void)block;
#endif
}

void release_block(Block block) {
  if (block.bytes == nullptr) return;
  if (block.capacity < kMappedBlockMin) {
    std::free(block.bytes);
    return;
  }
  unmap_block(block);
}

}  // namespace tarnvel::arrow_c
