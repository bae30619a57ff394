/*
 * Keeps a view's table of remembered names and brings an entry's map slots up to date.
 * `resolve_remembered_name` gets the entry through `NameResolutions::entry`, which finds it by the
 * text's address and length in a linear-probed table of probes; on a miss, `entry_slowly` claims a
 * probe and `make_entry` stores a copy of the text and its `NameKey`. When a layout or the binding
 * check in `NameResolution::current` no longer holds, `refresh` looks the key up again in the
 * three maps. Entries sit in a vector that may reallocate, so a returned pointer lasts only until
 * the next lookup.
 */
#include "row_view/name_resolution.h"

#include "row_view/logical_row_view.h"
#include "row_view/name_key.h"

namespace tarnvel {

namespace {

// A power of two, so that size - 1 serves as the mask in `position_of`.
constexpr size_t kInitialProbes = 128;
// Past this many names (a caller that keeps building its names anew), the
// table starts over rather than growing without bound.
constexpr size_t kMostEntries = 2048;

// Kept out of line: it runs once per name and layout, and inlined it would
// burden every lookup with its registers.
[[gnu::noinline]] void refresh(NameResolution& entry, const LogicalRowView& view) {
  // The layouts are recorded along with the slots; a slot found here may be empty (`present`
  // false), which readers check, and `binding` is 0 when the key has no slot in the name index.
  entry.index_layout = view.name_index.layout();
  entry.owned_layout = view.owned_values.layout();
  entry.automatic_layout = view.automatic_values.layout();
  entry.automatic = view.automatic_values.find_slot(entry.key);
  entry.written = view.owned_values.find_slot(entry.key);
  entry.bound = view.name_index.find_slot(entry.key);
  entry.binding = entry.bound != nullptr ? entry.bound->value() : 0;
  entry.owned = nullptr;
  // `owned` is set only for a present, in-range binding of kind Owned, and is the slot of that
  // binding's `binding_name`, not of the looked-up key.
  if (entry.bound == nullptr || !entry.bound->present || entry.binding >= view.bindings.size()) return;
  if (const auto* owned = std::get_if<OwnedBinding>(&view.bindings[entry.binding].kind))
    entry.owned = view.owned_values.find_slot(owned->binding_name);
}

}  // namespace

// A copy takes nothing from the source: no probes, no entries and `enabled_` false, so a copied
// view never remembers names.
NameResolutions::NameResolutions(const NameResolutions&) {}

NameResolutions::NameResolutions(NameResolutions&& other) noexcept
    : placeholders(std::move(other.placeholders)),
      readers(std::move(other.readers)),
      probes_(std::move(other.probes_)),
      entries_(std::move(other.entries_)),
      enabled_(other.enabled_) {
  // The moved-from table is left empty but keeps its `enabled_` flag.
  other.forget();
}

NameResolutions& NameResolutions::operator=(NameResolutions&& other) noexcept {
  if (this != &other) {
    placeholders = std::move(other.placeholders);
    readers = std::move(other.readers);
    probes_ = std::move(other.probes_);
    entries_ = std::move(other.entries_);
    enabled_ = other.enabled_;
    other.forget();
  }
  return *this;
}

void NameResolutions::forget() {
  probes_.clear();
  entries_.clear();
  placeholders = Placeholders{};
  readers.clear();
}

NameResolution* NameResolutions::entry_slowly(std::string_view name) {
  if (name.empty()) return nullptr;
  if (probes_.empty()) probes_.resize(kInitialProbes);
  const size_t mask = probes_.size() - 1;
  for (size_t i = position_of(name.data(), name.size(), mask);; i = (i + 1) & mask) {
    Probe& probe = probes_[i];
    // Same address and length can still hold different text when the caller rewrote its buffer in
    // place.
    if (probe.data == name.data() && probe.size == name.size()) {
      NameResolution& known = entries_[probe.entry];
      // A blank name stays remembered and keeps yielding null without normalising it again.
      if (same_text(known.text, name)) return known.key.empty() ? nullptr : &known;
      // The caller's text changed in place: the entry is made anew.
      known = NameResolution{};
      return make_entry(probe, name);
    }
    if (probe.data != nullptr) continue;
    // Keeps probes at most half used: with 128 probes, the 65th new name first triggers `grow`,
    // and the call then retries on the new table.
    if ((entries_.size() + 1) * 2 > probes_.size()) {
      grow();
      return entry_slowly(name);
    }
    probe.entry = entries_.size();
    entries_.emplace_back();
    return make_entry(probe, name);
  }
}

NameResolution* NameResolutions::make_entry(Probe& probe, std::string_view name) {
  probe.data = name.data();
  probe.size = name.size();
  NameResolution& made = entries_[probe.entry];
  made.text.assign(name);
  made.key = NameKey(name).str();
  return made.key.empty() ? nullptr : &made;
}

void NameResolutions::grow() {
  // At 2048 entries the table starts over at 128 empty probes instead of doubling, dropping every
  // earlier entry.
  if (entries_.size() >= kMostEntries) {
    probes_.assign(kInitialProbes, Probe{});
    entries_.clear();
    return;
  }
  std::vector<Probe> old = std::move(probes_);
  probes_.assign(old.size() * 2, Probe{});
  const size_t mask = probes_.size() - 1;
  // Only probes are rehashed; each keeps its index into `entries_`, so the entries themselves do
  // not move.
  for (const Probe& probe : old) {
    if (probe.data == nullptr) continue;
    size_t i = position_of(probe.data, probe.size, mask);
    while (probes_[i].data != nullptr) i = (i + 1) & mask;
    probes_[i] = probe;
  }
}

const NameResolution* resolve_remembered_name(const LogicalRowView& view, std::string_view name) {
  if (!view.resolutions.enabled()) return nullptr;
  NameResolution* entry = view.resolutions.entry(name);
  if (entry == nullptr) return nullptr;
  // A new entry (its layouts start at UINT64_MAX), a changed layout, or a binding that moved or
  // fell out of range makes it stale, and it is refreshed in place.
  if (!entry->current(view.name_index.layout(), view.owned_values.layout(), view.automatic_values.layout(),
                      view.bindings.size()))
    refresh(*entry, view);
  // A present binding past the end of `bindings` yields null even after the refresh, leaving the
  // caller's general path to report the error.
  if (entry->bound != nullptr && entry->bound->present && entry->binding >= view.bindings.size()) return nullptr;
  return entry;
}

}  // namespace tarnvel
