// Arrays leaving the engine through the C Data interface: arrays whose
// buffers the engine built itself, and imported input arrays handed on as
// they are, which stay alive through a share of their data until the
// consumer releases them. Every exported
// structure, and each of its children, carries its own release callback as
// the interface requires, so a consumer may move children out freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrow_c/abi.h"
#include "arrow_c/array_data.h"
#include "arrow_c/output_blocks.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// Deeper array trees are refused instead of recursing without bound.
inline constexpr int kMaxArrayDepth = 64;

// A block that the buffers of several arrays share (the chunks of one
// output column, say, whose many small buffers would each be a small
// allocation of the heap's): it goes back when the last of them goes.
class SharedBlock {
 public:
  explicit SharedBlock(Block block) : block_(block) {}
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  ~SharedBlock() { release_block(block_); }

  uint8_t* data() const { return block_.bytes; }

 private:
  Block block_;
};

// The bytes of one buffer the engine owns: a vector's, a block
// (arrow_c/output_blocks.h) whose first `size` bytes were written, or
// `size` bytes of a shared block. A block is never initialised beyond what
// its writer wrote, so building a buffer of n bytes touches n bytes once;
// it goes back to the system when the buffer goes (a shared one when its
// last buffer goes).
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  OwnedBuffer(std::vector<uint8_t>&& bytes) : vector_(std::move(bytes)) {}
  // Takes over `block`, of which the first `size` bytes are the buffer.
  static OwnedBuffer adopt(Block block, size_t size) {
    OwnedBuffer buffer;
    buffer.block_ = block;
    buffer.block_size_ = size;
    return buffer;
  }
  // The `size` bytes at `offset` of `shared`, which the buffer keeps.
  static OwnedBuffer share(std::shared_ptr<const SharedBlock> shared, size_t offset, size_t size) {
    OwnedBuffer buffer;
    buffer.block_size_ = size;
    buffer.shared_offset_ = offset;
    buffer.shared_ = std::move(shared);
    return buffer;
  }
  OwnedBuffer(OwnedBuffer&& other) noexcept
      : vector_(std::move(other.vector_)),
        block_(std::exchange(other.block_, Block{})),
        block_size_(std::exchange(other.block_size_, 0)),
        shared_(std::move(other.shared_)),
        shared_offset_(std::exchange(other.shared_offset_, 0)) {}
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
    if (this != &other) {
      release_block(std::exchange(block_, Block{}));
      vector_ = std::move(other.vector_);
      block_ = std::exchange(other.block_, Block{});
      block_size_ = std::exchange(other.block_size_, 0);
      shared_ = std::move(other.shared_);
      shared_offset_ = std::exchange(other.shared_offset_, 0);
    }
    return *this;
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { release_block(block_); }

  const uint8_t* data() const { return const_cast<OwnedBuffer*>(this)->data(); }
  uint8_t* data() {
    if (shared_) return shared_->data() + shared_offset_;
    return block_.bytes != nullptr ? block_.bytes : vector_.data();
  }
  size_t size() const { return block_.bytes != nullptr || shared_ ? block_size_ : vector_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t& operator[](size_t index) const { return data()[index]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }

 private:
  std::vector<uint8_t> vector_;
  Block block_;
  size_t block_size_ = 0;
  std::shared_ptr<const SharedBlock> shared_;
  size_t shared_offset_ = 0;
};

// One array node with buffers the engine owns. An absent buffer is exported
// as a null pointer; a present but empty one as a valid pointer to no bytes.
struct OwnedArray {
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<std::optional<OwnedBuffer>> buffers;
  std::vector<OwnedArray> children;
};

// Moves `array` into a new ArrowArray written to `out`; on error `out` is
// left released (release == nullptr).
Status export_owned_array(OwnedArray&& array, ArrowArray* out);

// Exports an imported array (arrow_c/array_data.h) without copying it: the
// same buffers, lengths, offsets, children and dictionary. Every node of the
// export holds a share of its ArrayData, and with it of the imported data,
// until the consumer releases that node. On error `out` is left released.
Status export_array_data(const ArrayRef& data, ArrowArray* out);

// Validity bitmaps: bit i set means element i is valid.
inline void set_bit(uint8_t* bits, int64_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1u; }
inline size_t bitmap_bytes(int64_t length) { return static_cast<size_t>((length + 7) / 8); }

}  // namespace tarnvel::arrow_c
