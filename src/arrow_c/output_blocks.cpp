#include "arrow_c/output_blocks.h"

#include <chrono>
#include <algorithm>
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
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>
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

void unmap_block(Block block) { munmap(block.bytes, block.capacity); }

// Released blocks kept for reuse, the last released at the back.
class RetainedBlocks {
 public:
  RetainedBlocks() {
    // fork() while another thread holds the lock would leave the child's
    // copy locked for good: the forking thread takes it first. The child
    // has none of the parent's other threads (the trimmer included, and
    // any waiting on the condition): it starts from a fresh lock and
    // condition, and starts a trimmer of its own when it keeps a block.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     RetainedBlocks& blocks = instance();
                     new (&blocks.mutex_) std::mutex();
                     new (&blocks.kept_or_due_) std::condition_variable();
                     blocks.trimmer_started_ = false;
                   });
  }

  static RetainedBlocks& instance() {
    // Never destroyed: blocks may be released while the process exits.
    static RetainedBlocks* const blocks = new RetainedBlocks();
    return *blocks;
  }

  // The kept block that best serves a block of at least `size` bytes (the
  // smallest, and of those the last released, whose pages are likelier in
  // the caches), with no more than `most` bytes (the rest of a larger one
  // goes back to the system); {nullptr, 0} when none is large enough.
  Block take(size_t size, size_t most) {
    Block block;
    std::vector<Block> stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drop_stale(Clock::now(), stale);
      size_t best = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i) {
        const size_t capacity = kept_[i].block.capacity;
        if (capacity >= size && (best == kept_.size() || capacity <= kept_[best].block.capacity)) best = i;
      }
      if (best != kept_.size()) {
        block = kept_[best].block;
        bytes_ -= block.capacity;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      }
    }
    // Outside the lock: giving pages back takes a while.
    for (const Block& b : stale) unmap_block(b);
    if (block.bytes == nullptr) return Block{};
    if (block.capacity > most) {
      // Only shrinks, in place: cannot fail for a whole mapping.
      munmap(block.bytes + most, block.capacity - most);
      block.capacity = most;
    }
    return block;
  }

  // Keeps a released block, giving back the oldest kept ones beyond the
  // limit (the block itself where it alone exceeds it).
  void keep(Block block) {
    if (block.capacity > kRetainedBytesMax) {
      unmap_block(block);
      return;
    }
    std::vector<Block> surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Clock::time_point now = Clock::now();
      drop_stale(now, surplus);
      kept_.push_back(Kept{block, now});
      bytes_ += block.capacity;
      start_or_wake_trimmer();
      size_t oldest = 0;
      while (bytes_ > kRetainedBytesMax) {
        surplus.push_back(kept_[oldest].block);
        bytes_ -= kept_[oldest].block.capacity;
        ++oldest;
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    for (const Block& b : surplus) unmap_block(b);
  }

  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  void keep_for(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_seconds_.store(seconds, std::memory_order_relaxed);
    kept_or_due_.notify_one();  // the trimmer waits for the new time
  }

  // Asks for the heap's free pages to go back kQuietBeforeTrimming from
  // now (later, when asked again meanwhile).
  void trim_heap_soon() {
    std::lock_guard<std::mutex> lock(mutex_);
    heap_trim_due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kQuietBeforeTrimming));
    heap_trim_asked_ = true;
    start_or_wake_trimmer();
    kept_or_due_.notify_one();
  }

  void release_all() {
    std::vector<Kept> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(kept_);
      bytes_ = 0;
    }
    for (const Kept& k : all) unmap_block(k.block);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    Block block;
    Clock::time_point released;
  };

  Clock::duration kept_at_most() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kept_seconds_.load(std::memory_order_relaxed)));
  }


  // Blocks kept too long go back to the system even while no block is
  // asked for or released: a thread of its own waits for the oldest one's
  // time. Under the lock.
  void start_or_wake_trimmer() {
    if (trimmer_started_) {
      if (kept_.size() == 1) kept_or_due_.notify_one();  // it waits for a first block
      return;
    }
    try {
      std::thread([this] { trim(); }).detach();
      trimmer_started_ = true;
    } catch (const std::system_error&) {
      // No thread: kept blocks still go back as blocks are asked for and
      // released.
    }
  }

  [[noreturn]] void trim() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (kept_.empty() && !heap_trim_asked_) {
        kept_or_due_.wait(lock);
        continue;
      }
      Clock::time_point due = heap_trim_asked_ ? heap_trim_due_ : Clock::time_point::max();
      if (!kept_.empty()) due = std::min(due, kept_.front().released + kept_at_most());
      const Clock::time_point now = Clock::now();
      if (now <= due) {
        kept_or_due_.wait_until(lock, due);
        continue;
      }
      std::vector<Block> stale;
      drop_stale(now, stale);
      const bool trim_heap = heap_trim_asked_ && now > heap_trim_due_;
      if (trim_heap) heap_trim_asked_ = false;
      lock.unlock();
      for (const Block& b : stale) unmap_block(b);
#if defined(__GLIBC__)
      if (trim_heap) malloc_trim(0);
#endif
      lock.lock();
    }
  }

  // Moves the blocks kept too long to `stale`, to be given back outside
  // the lock. Under the lock.
  void drop_stale(Clock::time_point now, std::vector<Block>& stale_blocks) {
    const Clock::duration limit = kept_at_most();
    size_t stale = 0;
    while (stale < kept_.size() && now - kept_[stale].released > limit) {
      stale_blocks.push_back(kept_[stale].block);
      bytes_ -= kept_[stale].block.capacity;
      ++stale;
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(stale));
  }

  std::mutex mutex_;
  std::condition_variable kept_or_due_;
  std::vector<Kept> kept_;  // oldest first
  size_t bytes_ = 0;
  bool trimmer_started_ = false;
  std::atomic<double> kept_seconds_{kRetainedSeconds};
  bool heap_trim_asked_ = false;
  Clock::time_point heap_trim_due_{};
};

std::atomic<uint64_t> g_exported_arrays_released{0};

Block map_block(size_t size) {
  const size_t capacity = mapped_size(size);
  // A growing block may keep up to four times what it asks for: it
  // usually grows into them.
  if (Block kept = RetainedBlocks::instance().take(capacity, capacity > SIZE_MAX / 4 ? capacity : 4 * capacity); kept.bytes != nullptr)
    return kept;
  void* bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return Block{};
  return Block{static_cast<uint8_t*>(bytes), capacity};
}

// Pages of 2 MiB where the system gives them for the asking: a block
// written in full right away then takes one page fault for each 2 MiB
// instead of each 4 KiB, and the kernel clears the pages in one go. The
// mapping starts on a 2 MiB boundary so that every whole 2 MiB of it can be
// such a page; a part of 2 MiB at its end stays in small pages, so the
// block holds no memory beyond its last small page.
Block map_block_to_fill(size_t size) {
  const size_t capacity = whole_pages(size);
  if (capacity < kHugePageBytes) return map_block(size);
  // Written in full: no more than asked for.
  if (Block kept = RetainedBlocks::instance().take(capacity, capacity); kept.bytes != nullptr) return kept;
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
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  RetainedBlocks::instance().keep(block);
#else
  unmap_block(block);
#endif
}

void note_exported_array_released() {
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  if ((g_exported_arrays_released.fetch_add(1, std::memory_order_relaxed) + 1) % kExportedArraysWorthTrimming == 0)
    RetainedBlocks::instance().trim_heap_soon();
#endif
}

size_t retained_bytes() {
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  return RetainedBlocks::instance().bytes();
#else
  return 0;
#endif
}

void release_retained_blocks() {
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  RetainedBlocks::instance().release_all();
#endif
}

void keep_released_blocks_for(double seconds) {
#ifdef TARNVEL_MAPS_LARGE_BLOCKS
  RetainedBlocks::instance().keep_for(seconds);
#else
  (void)seconds;
#endif
}

}  // namespace tarnvel::arrow_c
