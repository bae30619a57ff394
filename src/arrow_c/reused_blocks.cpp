#include "arrow_c/reused_blocks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__) && !defined(TARNVEL_FREES_EVERY_BLOCK)
#include <sys/mman.h>
#define TARNVEL_MAPS_LARGE_BLOCKS 1
#endif

namespace tarnvel::arrow_c {
namespace {

// Large blocks are pages mapped for them alone: unmapping one gives its
// memory back at once, where a block in the heap would stay with the
// process between the heap's other blocks.
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
constexpr size_t kPage = 4096;

size_t whole_pages(size_t size) { return (size + kPage - 1) / kPage * kPage; }

Block map_block(size_t size) {
  const size_t capacity = whole_pages(size);
  void* bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return Block{};
  return Block{static_cast<uint8_t*>(bytes), capacity};
}

void unmap_block(Block block) { munmap(block.bytes, block.capacity); }

Block remap_block(Block block, size_t size) {
  const size_t capacity = whole_pages(size);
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

Block remap_block(Block block, size_t size) {
  auto* bytes = static_cast<uint8_t*>(std::realloc(block.bytes, size));
  return bytes == nullptr ? Block{} : Block{bytes, size};
}
#endif

struct KeptBlocks {
  std::mutex mutex;
  std::vector<Block> blocks;
  size_t bytes = 0;
};

// Never destroyed: consumers may release blocks while the process ends.
KeptBlocks& kept_blocks() {
  static KeptBlocks* blocks = new KeptBlocks;
  return *blocks;
}

// The smallest kept block of `size` to four times `size` bytes, taken out
// of the kept ones. (A much larger one would stay with a buffer that needs
// little of it, and the buffer that needs it all would have to make a new
// one.) Where none fits, as much of the kept ones as a new block of `size`
// takes goes back to the system first, the largest first.
Block take_kept(size_t size) {
  KeptBlocks& kept = kept_blocks();
  std::lock_guard<std::mutex> lock(kept.mutex);
  size_t best = kept.blocks.size();
  for (size_t i = 0; i < kept.blocks.size(); ++i) {
    const size_t capacity = kept.blocks[i].capacity;
    if (capacity >= size && capacity / 4 <= size &&
        (best == kept.blocks.size() || capacity < kept.blocks[best].capacity)) {
      best = i;
    }
  }
  if (best != kept.blocks.size()) {
    const Block block = kept.blocks[best];
    kept.blocks.erase(kept.blocks.begin() + static_cast<std::ptrdiff_t>(best));
    kept.bytes -= block.capacity;
    return block;
  }
  size_t freed = 0;
  while (freed < size && !kept.blocks.empty()) {
    size_t largest = 0;
    for (size_t i = 1; i < kept.blocks.size(); ++i)
      if (kept.blocks[i].capacity > kept.blocks[largest].capacity) largest = i;
    const Block block = kept.blocks[largest];
    kept.blocks.erase(kept.blocks.begin() + static_cast<std::ptrdiff_t>(largest));
    kept.bytes -= block.capacity;
    freed += block.capacity;
    unmap_block(block);
  }
  return Block{};
}

}  // namespace

Block acquire_block(size_t size) {
  if (size < kKeptBlockMin) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    return bytes == nullptr ? Block{} : Block{bytes, size};
  }
  if (const Block kept = take_kept(size); kept.bytes != nullptr) return kept;
  return map_block(size);
}

Block grow_block(Block block, size_t used, size_t size) {
  if (size < kKeptBlockMin) {
    auto* bytes = static_cast<uint8_t*>(std::realloc(block.bytes, size));
    return bytes == nullptr ? Block{} : Block{bytes, size};
  }
  if (block.capacity >= kKeptBlockMin) {
    // A kept block that fits, where one does; else the block's own pages
    // moved to a larger place, without copying them.
    if (const Block kept = take_kept(size); kept.bytes != nullptr) {
      std::memcpy(kept.bytes, block.bytes, used);
      unmap_block(block);
      return kept;
    }
    return remap_block(block, size);
  }
  // From a small block to a large one.
  const Block grown = acquire_block(size);
  if (grown.bytes == nullptr) return Block{};
  if (used != 0) std::memcpy(grown.bytes, block.bytes, used);
  std::free(block.bytes);
  return grown;
}

void release_block(Block block) {
  if (block.bytes == nullptr) return;
  if (block.capacity < kKeptBlockMin) {
    std::free(block.bytes);
    return;
  }
  {
    KeptBlocks& kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.bytes + block.capacity <= kKeptBytes) {
      try {
        kept.blocks.push_back(block);
        kept.bytes += block.capacity;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: returned below.
      }
    }
  }
  unmap_block(block);
}

}  // namespace tarnvel::arrow_c
