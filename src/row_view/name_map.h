// NameMap: the hash map of a row view keyed by normalised names (the name
// index, the written and the automatic values, the values assigned in a row).
//
// It behaves as a hash map from text to V, with the usual find, insert,
// erase and iteration, but keeps every key it has ever held in a slot of its
// own: erasing an entry only marks its slot empty, and storing the key again
// fills the same slot. Slots never move, so the row view can remember where
// a name's value lives and reach it on later rows without normalising or
// hashing the name again; the per-row clearing of values then costs no
// allocation either.
//
// `layout()` changes whenever a key gains a slot or the map's contents are
// replaced (assignment, swap); while it stays the same, every slot found
// earlier still belongs to the same key. An empty slot keeps the last value
// it held until it is filled again; nothing reads it meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>
#include <utility>

#include "support/internal_failure.h"

namespace tarnvel {

// One key of a NameMap and the value stored under it, if any.
template <typename V>
struct NameSlot {
  std::pair<const std::string, V> entry;
  size_t position = 0;  // in the map's slot list
  bool present = false;

  template <typename... Args>
  explicit NameSlot(size_t position, std::string_view key, Args&&... args)
      : entry(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::forward<Args>(args)...)),
        position(position) {}
  const std::string& key() const { return entry.first; }
  V& value() { return entry.second; }
  const V& value() const { return entry.second; }
};

template <typename V>
class NameMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<const std::string, V>;
  using size_type = size_t;

  using Slot = NameSlot<V>;

  template <bool Const>
  class Iterator {
    using Inner = std::conditional_t<Const, typename std::deque<Slot>::const_iterator, typename std::deque<Slot>::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NameMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    Iterator(Inner at, Inner end) : at_(at), end_(end) { skip_empty(); }
    // A mutable iterator converts to a const one.
    template <bool OtherConst, typename = std::enable_if_t<Const && !OtherConst>>
    Iterator(const Iterator<OtherConst>& other) : at_(other.at_), end_(other.end_) {}

    reference operator*() const { return at_->entry; }
    pointer operator->() const { return &at_->entry; }
    Iterator& operator++() {
      ++at_;
      skip_empty();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class NameMap;
    template <bool>
    friend class Iterator;
    void skip_empty() {
      while (at_ != end_ && !at_->present) ++at_;
    }
    Inner at_{};
    Inner end_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  NameMap() = default;
  NameMap(const NameMap& other) : layout_(other.layout_) { copy_present(other); }
  NameMap(NameMap&& other) noexcept
      : slots_(std::move(other.slots_)), buckets_(std::move(other.buckets_)), size_(other.size_), layout_(other.layout_) {
    other.reset_after_move();
  }
  NameMap& operator=(const NameMap& other) {
    if (this != &other) {
      const uint64_t next = std::max(layout_, other.layout_) + 1;
      slots_.clear();
      buckets_.clear();
      size_ = 0;
      copy_present(other);
      layout_ = next;
    }
    return *this;
  }
  NameMap& operator=(NameMap&& other) noexcept {
    if (this != &other) {
      const uint64_t next = std::max(layout_, other.layout_) + 1;
      slots_ = std::move(other.slots_);
      buckets_ = std::move(other.buckets_);
      size_ = other.size_;
      layout_ = next;
      other.reset_after_move();
    }
    return *this;
  }
  ~NameMap() = default;

  void swap(NameMap& other) noexcept {
    const uint64_t next = std::max(layout_, other.layout_) + 1;
    slots_.swap(other.slots_);
    buckets_.swap(other.buckets_);
    std::swap(size_, other.size_);
    layout_ = next;
    other.layout_ = next;
  }
  friend void swap(NameMap& a, NameMap& b) noexcept { a.swap(b); }

  iterator begin() { return iterator(slots_.begin(), slots_.end()); }
  iterator end() { return iterator(slots_.end(), slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.begin(), slots_.end()); }
  const_iterator end() const { return const_iterator(slots_.end(), slots_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reserve(size_t count) {
    if (count * 2 > buckets_.size()) rebuild_index(count * 2);
  }

  iterator find(std::string_view key) {
    Slot* slot = find_slot(key);
    return slot != nullptr && slot->present ? iterator_at(*slot) : end();
  }
  const_iterator find(std::string_view key) const {
    const Slot* slot = find_slot(key);
    return slot != nullptr && slot->present ? const_iterator_at(*slot) : end();
  }
  bool contains(std::string_view key) const {
    const Slot* slot = find_slot(key);
    return slot != nullptr && slot->present;
  }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  V& at(std::string_view key) {
    Slot* slot = find_slot(key);
    if (slot == nullptr || !slot->present) internal_failure("name map has no entry '" + std::string(key) + "'");
    return slot->value();
  }
  const V& at(std::string_view key) const {
    const Slot* slot = find_slot(key);
    if (slot == nullptr || !slot->present) internal_failure("name map has no entry '" + std::string(key) + "'");
    return slot->value();
  }

  // A missing entry is value-initialised, as in a standard map.
  V& operator[](std::string_view key) {
    Slot& slot = slot_for(key);
    if (!slot.present) fill(slot, V());
    return slot.value();
  }

  template <typename... Args>
  std::pair<iterator, bool> emplace(std::string_view key, Args&&... args) {
    Slot& slot = slot_for(key);
    if (slot.present) return {iterator_at(slot), false};
    fill(slot, V(std::forward<Args>(args)...));
    return {iterator_at(slot), true};
  }

  template <typename M>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, M&& value) {
    Slot& slot = slot_for(key);
    const bool inserted = !slot.present;
    if (inserted) {
      fill(slot, std::forward<M>(value));
    } else {
      slot.value() = std::forward<M>(value);
    }
    return {iterator_at(slot), inserted};
  }

  // insert_or_assign without the iterator, for writes that need none.
  template <typename M>
  void assign(std::string_view key, M&& value) {
    fill(slot_for(key), std::forward<M>(value));
  }

  iterator erase(const_iterator position) {
    auto at = slots_.begin() + (position.at_ - slots_.cbegin());
    if (at->present) {
      at->present = false;
      --size_;
    }
    return iterator(at, slots_.end());
  }
  iterator erase(iterator position) { return erase(const_iterator(position)); }
  size_t erase(std::string_view key) {
    Slot* slot = find_slot(key);
    if (slot == nullptr || !slot->present) return 0;
    slot->present = false;
    --size_;
    return 1;
  }
  // Empties every slot; the slots stay with their keys.
  void clear() {
    for (Slot& slot : slots_) slot.present = false;
    size_ = 0;
  }

  // Slot access for the row view's remembered names.
  uint64_t layout() const { return layout_; }
  Slot* find_slot(std::string_view key) { return locate(key); }
  const Slot* find_slot(std::string_view key) const { return locate(key); }
  // The map's own, writable slot behind a slot found through a const map.
  Slot& slot_at(const Slot& slot) { return slots_[slot.position]; }
  // The key's slot, made (empty) when the key has none.
  Slot& slot_for(std::string_view key) {
    if (Slot* slot = find_slot(key)) return *slot;
    Slot& made = slots_.emplace_back(slots_.size(), key);
    index_slot(made);
    ++layout_;
    return made;
  }
  // Stores `value` in the slot and marks it filled.
  template <typename M>
  void fill(Slot& slot, M&& value) {
    slot.value() = std::forward<M>(value);
    set_present(slot);
  }
  // Marks the slot filled with the value it holds.
  void set_present(Slot& slot) {
    if (!slot.present) {
      slot.present = true;
      ++size_;
    }
  }
  void empty_slot(Slot& slot) {
    if (slot.present) {
      slot.present = false;
      --size_;
    }
  }

 private:
  iterator iterator_at(const Slot& slot) {
    return iterator(slots_.begin() + static_cast<std::ptrdiff_t>(slot.position), slots_.end());
  }
  const_iterator const_iterator_at(const Slot& slot) const {
    return const_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(slot.position), slots_.end());
  }

  void copy_present(const NameMap& other) {
    for (const Slot& slot : other.slots_) {
      if (!slot.present) continue;
      Slot& made = slots_.emplace_back(slots_.size(), slot.key(), slot.value());
      made.present = true;
      index_slot(made);
      ++size_;
    }
  }
  // The hash of a key: FNV-1a over its bytes (keys are short names), its
  // halves folded together for the table's low bits.
  static uint64_t hash_of(std::string_view key) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    return hash ^ (hash >> 32);
  }

  Slot* locate(std::string_view key) const {
    if (buckets_.empty()) return nullptr;
    const uint64_t hash = hash_of(key);
    const size_t mask = buckets_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Bucket& bucket = buckets_[i];
      if (bucket.slot == nullptr) return nullptr;
      if (bucket.hash == hash && bucket.slot->key() == key) return bucket.slot;
    }
  }

  void place(Slot& slot, uint64_t hash) {
    const size_t mask = buckets_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (buckets_[i].slot != nullptr) i = (i + 1) & mask;
    buckets_[i] = Bucket{hash, &slot};
  }

  // Enters a new slot; the table stays at most half full.
  void index_slot(Slot& slot) {
    if (slots_.size() * 2 > buckets_.size()) rebuild_index(slots_.size() * 2);
    place(slot, hash_of(slot.key()));
  }

  void rebuild_index(size_t wanted) {
    size_t count = 16;
    while (count < wanted) count *= 2;
    std::vector<Bucket> old = std::move(buckets_);
    buckets_.assign(count, Bucket{});
    for (const Bucket& bucket : old)
      if (bucket.slot != nullptr) place(*bucket.slot, bucket.hash);
  }

  void reset_after_move() {
    slots_.clear();
    buckets_.clear();
    size_ = 0;
    ++layout_;
  }

  struct Bucket {
    uint64_t hash = 0;
    Slot* slot = nullptr;  // null: free
  };

  std::deque<Slot> slots_;  // never move, so the buckets can point at them
  std::vector<Bucket> buckets_;  // open addressing; empty or a power of two
  size_t size_ = 0;
  uint64_t layout_ = 0;
};

}  // namespace tarnvel
