// Names a row view remembers: for every name that reads or writes go
// through, its normalised key and the slots of the view's maps that the key
// was found in (its binding in the name index, its written value, its
// automatic value). A step reads the same few names on every row; with the
// slots remembered, a lookup neither normalises nor hashes the name again.
//
// A remembered name is keyed by the address and length of the text it was
// passed as and checked against a copy of that text, so a name that the
// caller rebuilds at a new address is simply remembered anew. Its slots are
// trusted only while the layouts of the three maps are those they were found
// under and its binding is the one the name index still holds; otherwise
// the name is resolved again.
//
// Views built over registered sources remember names (`enable`, called by
// new_logical_row_view). Copies of a view, which live for one projection or
// one row, start with nothing remembered and remember nothing, and neither
// do views put together by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "row_view/name_map.h"
#include "row_view/source_column_reader.h"

namespace tarnvel {

struct LogicalRowView;
struct LogicalValue;

struct NameResolution {
  std::string text;  // the name as passed
  std::string key;   // normalised; empty for a blank name

  // The layouts of the name index, the written values and the automatic
  // values under which the slots below were found.
  uint64_t index_layout = UINT64_MAX;
  uint64_t owned_layout = UINT64_MAX;
  uint64_t automatic_layout = UINT64_MAX;
  const NameSlot<size_t>* bound = nullptr;              // the key in the name index
  size_t binding = 0;                                   // the binding it held then
  const NameSlot<LogicalValue>* automatic = nullptr;    // the key in automatic_values
  const NameSlot<LogicalValue>* written = nullptr;      // the key in owned_values
  const NameSlot<LogicalValue>* owned = nullptr;        // an Owned binding's binding_name in owned_values

  // Whether the slots above still hold for a view whose maps have these
  // layouts and which has `binding_count` bindings.
  bool current(uint64_t index_now, uint64_t owned_now, uint64_t automatic_now, size_t binding_count) const {
    if (index_layout != index_now || owned_layout != owned_now || automatic_layout != automatic_now) return false;
    return bound == nullptr || !bound->present || (bound->value() == binding && binding < binding_count);
  }
};

class NameResolutions {
 public:
  NameResolutions() = default;
  NameResolutions(const NameResolutions&);  // starts empty, in the .cpp where LogicalValue is complete
  NameResolutions& operator=(const NameResolutions&) {
    forget();
    return *this;
  }
  NameResolutions(NameResolutions&& other) noexcept;
  NameResolutions& operator=(NameResolutions&& other) noexcept;
  ~NameResolutions() = default;

  bool enabled() const { return enabled_; }
  void enable() { enabled_ = true; }
  void forget();

  // The entry for `name`, made when the name is new (with stale layouts).
  // Null for an empty name or when the key would be empty. The pointer is
  // valid until the next call. The common case, a name seen before at the
  // same place, is inline; everything else is in `entry_slowly`.
  // The entry for `name` when it was seen before at the same place, else
  // null; its slots may be stale.
  const NameResolution* find(std::string_view name) const {
    if (probes_.empty() || name.empty()) return nullptr;
    const Probe& probe = probes_[position_of(name.data(), name.size(), probes_.size() - 1)];
    if (probe.data != name.data() || probe.size != name.size()) return nullptr;
    const NameResolution& known = entries_[probe.entry];
    return same_text(known.text, name) && !known.key.empty() ? &known : nullptr;
  }

  NameResolution* entry(std::string_view name) {
    if (!probes_.empty() && !name.empty()) {
      const Probe& probe = probes_[position_of(name.data(), name.size(), probes_.size() - 1)];
      if (probe.data == name.data() && probe.size == name.size()) {
        NameResolution& known = entries_[probe.entry];
        if (same_text(known.text, name)) return known.key.empty() ? nullptr : &known;
      }
    }
    return entry_slowly(name);
  }

  // The slots of owned_values that hold the Null placeholders of the Owned
  // bindings, with what they were computed under.
  struct Placeholders {
    std::vector<const NameSlot<LogicalValue>*> slots;
    uint64_t index_layout = UINT64_MAX;
    uint64_t owned_layout = UINT64_MAX;
    const void* bindings_data = nullptr;
    size_t bindings_size = 0;
  } placeholders;

  // Per binding position, the reader of its source column (Source bindings
  // only), see row_view/source_column_reader.h.
  std::vector<SourceColumnReader> readers;

private:
  // Where a remembered name's text was and its length: what a lookup
  // compares before it touches the entry.
  struct Probe {
    const char* data = nullptr;  // null: free
    size_t size = 0;
    size_t entry = 0;  // in entries_
  };

  static size_t position_of(const char* data, size_t size, size_t mask) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
    const uint64_t mixed = (address ^ (static_cast<uint64_t>(size) << 48)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(mixed >> 32) & mask;
  }
  // Whether the remembered text still reads `name` (of the same length).
  // Names are short: a few overlapping loads rather than a library call.
  template <typename Word>
  static Word load(const char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }
  static bool same_text(const std::string& remembered, std::string_view name) {
    const char* a = remembered.data();
    const char* b = name.data();
    const size_t n = name.size();
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8)
        if (load<uint64_t>(a + i) != load<uint64_t>(b + i)) return false;
      return load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
    }
    if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
    if (n >= 2) return load<uint16_t>(a) == load<uint16_t>(b) && load<uint16_t>(a + n - 2) == load<uint16_t>(b + n - 2);
    return n == 0 || a[0] == b[0];
  }

  NameResolution* entry_slowly(std::string_view name);
  NameResolution* make_entry(Probe& probe, std::string_view name);
  void grow();

  std::vector<Probe> probes_;  // open addressing; empty or a power of two
  std::vector<NameResolution> entries_;
  bool enabled_ = false;
};

// The remembered resolution of `name` in `view`, brought up to date with the
// view's maps (row_view_access.cpp tries the common case, a current entry
// found at its first probe, inline before calling this). Null when the view remembers no names, for a name whose key
// is empty and for a binding position the bindings do not hold; the caller
// then takes the general path, which also reports the errors.
const NameResolution* resolve_remembered_name(const LogicalRowView& view, std::string_view name);

}  // namespace tarnvel
