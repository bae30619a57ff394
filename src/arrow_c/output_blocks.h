// Memory blocks for the buffers of output arrays. Large blocks are mapped
// pages of their own: a growing block moves to a larger place without
// copying its pages, and a block in the heap could stay with the process
// between the heap's other blocks. Small blocks come from std::malloc.
//
// A large block released (most often when the caller drops an output a
// step returned) is kept a while for the blocks the next steps ask for:
// its pages are the process's already, where fresh pages cost a fault and
// the system clearing them, about a quarter of a step that writes numbers
// and more of a wide one. At most kRetainedBytesMax of blocks are kept,
// the ones released last; a block kept longer than kRetainedSeconds goes
// back to the system (a thread of the module's waits for that while
// blocks are kept). A kept block taken again holds whatever it held:
// blocks never promise zeros. Safe from any thread, and in a child process
// after fork().
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel::arrow_c {

// Blocks from this size up are mapped pages of their own.
inline constexpr size_t kMappedBlockMin = size_t{1} << 20;

// A huge page.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// A growing buffer asks for huge pages (see expect_sequential_writes) once
// its block is this large and a quarter full: the one huge page its writes
// may leave partly used then costs at most twice what it holds, usually
// far less.
inline constexpr size_t kHugePagesFrom = 2 * kHugePageBytes;

struct Block {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
};

// The most bytes of released blocks kept for reuse, and how long one is
// kept at most.
inline constexpr size_t kRetainedBytesMax = size_t{256} << 20;
inline constexpr double kRetainedSeconds = 10.0;

// A block of at least `size` bytes; {nullptr, 0} when memory runs out.
Block acquire_block(size_t size);

// The same, for a block whose every byte is written right after: a large
// one is asked of the system in 2 MiB pages where it gives them (fewer page
// faults). Not for blocks that grow or stay partly unwritten.
Block acquire_block_to_fill(size_t size);

// A block of at least `size` bytes (more than block.capacity) holding the
// first `used` bytes of `block`, which is given up; {nullptr, 0}, with
// `block` left as it was, when memory runs out.
Block grow_block(Block block, size_t used, size_t size);

// Gives a block up: back to the system, or kept for reuse (large blocks).
void release_block(Block block);

// The bytes of the released blocks kept for reuse now.
size_t retained_bytes();

// Gives every kept block back to the system.
void release_retained_blocks();

// How long a released block is kept at most from now on (kRetainedSeconds
// unless a test says otherwise).
void keep_released_blocks_for(double seconds);

// Says that a consumer released an array the engine exported
// (arrow_c/export_array.h). Releasing many arrays (the chunks of an output
// of small batches, each with the consumer's own small objects around it)
// leaves the heap's free memory in pieces among what stays, which the
// allocator keeps for good: once kExportedArraysWorthTrimming were
// released, the heap's free pages go back to the system (malloc_trim, on
// the thread that gives kept blocks back) kQuietBeforeTrimming after the
// last of them. Costs an atomic increment.
inline constexpr uint64_t kExportedArraysWorthTrimming = 4096;
inline constexpr double kQuietBeforeTrimming = 1.0;
void note_exported_array_released();

// Says that the block is about to be written in order: where it is mapped
// and spans whole huge pages, it is asked for as huge pages, so that
// filling it takes a few page faults instead of one per small page (about
// a tenth of a wide pass-through's time). Pages already written stay as
// they are. Only a hint: nothing is written, and the system may ignore it.
void expect_sequential_writes(Block block);

}  // namespace tarnvel::arrow_c
