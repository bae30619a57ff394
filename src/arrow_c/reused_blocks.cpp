#include "arrow_c/reused_blocks.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tarnvel::arrow_c {
namespace {

struct KeptBlocks {
  std::mutex mutex;
  std::vector<Block> blocks;  // the most recently released last
  size_t bytes = 0;
};

// Never destroyed: consumers may release blocks while the process ends.
KeptBlocks& kept_blocks() {
  static KeptBlocks* blocks = new KeptBlocks;
  return *blocks;
}

}  // namespace

Block acquire_block(size_t size) {
  if (size >= kKeptBlockMin) {
    KeptBlocks& kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // The smallest block that fits. A larger one than needed costs no more
    // memory than leaving it kept: its pages are there either way, and a
    // growing buffer then grows within it.
    size_t best = kept.blocks.size();
    for (size_t i = 0; i < kept.blocks.size(); ++i) {
      const size_t capacity = kept.blocks[i].capacity;
      if (capacity >= size && (best == kept.blocks.size() || capacity < kept.blocks[best].capacity)) best = i;
    }
    if (best != kept.blocks.size()) {
      const Block block = kept.blocks[best];
      kept.blocks.erase(kept.blocks.begin() + static_cast<std::ptrdiff_t>(best));
      kept.bytes -= block.capacity;
      return block;
    }
  }
  auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (bytes == nullptr) return Block{};
  return Block{bytes, size};
}

void release_block(Block block) {
  if (block.bytes == nullptr) return;
  if (block.capacity >= kKeptBlockMin) {
    KeptBlocks& kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.bytes + block.capacity <= kKeptBytes) {
      try {
        kept.blocks.push_back(block);
        kept.bytes += block.capacity;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: freed below.
      }
    }
  }
  std::free(block.bytes);
}

}  // namespace tarnvel::arrow_c
