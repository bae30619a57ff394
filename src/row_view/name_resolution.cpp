#include "row_view/name_resolution.h"

#include "row_view/logical_row_view.h"
#include "row_view/name_key.h"

namespace tarnvel {

namespace {

constexpr size_t kInitialEntries = 32;
// Past this many entries (a step that keeps building its names anew), the
// table starts over rather than growing without bound.
constexpr size_t kMostEntries = 4096;

size_t position_of(std::string_view name, size_t mask) {
  const auto address = reinterpret_cast<uintptr_t>(name.data());
  const uint64_t mixed = (static_cast<uint64_t>(address) ^ (static_cast<uint64_t>(name.size()) << 48)) *
                         0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(mixed >> 32) & mask;
}

// Names are short: a plain loop beats a library call here.
bool same_text(const NameResolution& entry, std::string_view name) {
  if (entry.text.size() != name.size()) return false;
  const char* remembered = entry.text.data();
  for (size_t i = 0; i < name.size(); ++i)
    if (remembered[i] != name[i]) return false;
  return true;
}

bool current(const NameResolution& entry, const LogicalRowView& view) {
  if (entry.index_layout != view.name_index.layout() || entry.owned_layout != view.owned_values.layout() ||
      entry.automatic_layout != view.automatic_values.layout())
    return false;
  return entry.bound == nullptr || !entry.bound->present || entry.bound->value() == entry.binding;
}

void refresh(NameResolution& entry, const LogicalRowView& view) {
  entry.index_layout = view.name_index.layout();
  entry.owned_layout = view.owned_values.layout();
  entry.automatic_layout = view.automatic_values.layout();
  entry.automatic = view.automatic_values.find_slot(entry.key);
  entry.written = view.owned_values.find_slot(entry.key);
  entry.bound = view.name_index.find_slot(entry.key);
  entry.binding = entry.bound != nullptr ? entry.bound->value() : 0;
  entry.owned = nullptr;
  if (entry.bound == nullptr || !entry.bound->present || entry.binding >= view.bindings.size()) return;
  if (const auto* owned = std::get_if<OwnedBinding>(&view.bindings[entry.binding].kind))
    entry.owned = view.owned_values.find_slot(owned->binding_name);
}

}  // namespace

NameResolutions::NameResolutions(NameResolutions&& other) noexcept
    : placeholders(std::move(other.placeholders)),
      entries_(std::move(other.entries_)),
      used_(other.used_),
      enabled_(other.enabled_) {
  other.forget();
}

NameResolutions& NameResolutions::operator=(NameResolutions&& other) noexcept {
  if (this != &other) {
    placeholders = std::move(other.placeholders);
    entries_ = std::move(other.entries_);
    used_ = other.used_;
    enabled_ = other.enabled_;
    other.forget();
  }
  return *this;
}

void NameResolutions::forget() {
  entries_.clear();
  used_ = 0;
  placeholders = Placeholders{};
}

NameResolution* NameResolutions::entry(std::string_view name) {
  if (name.empty()) return nullptr;
  if (entries_.empty()) entries_.resize(kInitialEntries);
  const size_t mask = entries_.size() - 1;
  for (size_t i = position_of(name, mask);; i = (i + 1) & mask) {
    NameResolution& entry = entries_[i];
    if (entry.text_data == name.data() && entry.text.size() == name.size()) {
      if (same_text(entry, name)) return entry.key.empty() ? nullptr : &entry;
      entry = NameResolution{};  // the caller's text changed in place
    } else if (entry.text_data != nullptr) {
      continue;
    } else if ((used_ + 1) * 2 > entries_.size()) {
      grow();
      return this->entry(name);
    } else {
      ++used_;
    }
    entry.text_data = name.data();
    entry.text.assign(name);
    entry.key = NameKey(name).str();
    return entry.key.empty() ? nullptr : &entry;
  }
}

void NameResolutions::grow() {
  std::vector<NameResolution> old = std::move(entries_);
  entries_.clear();
  used_ = 0;
  if (old.size() >= kMostEntries) {
    entries_.resize(kInitialEntries);
    return;
  }
  entries_.resize(old.size() * 2);
  const size_t mask = entries_.size() - 1;
  for (NameResolution& entry : old) {
    if (entry.text_data == nullptr) continue;
    size_t i = position_of(std::string_view(entry.text_data, entry.text.size()), mask);
    while (entries_[i].text_data != nullptr) i = (i + 1) & mask;
    entries_[i] = std::move(entry);
    ++used_;
  }
}

const NameResolution* resolve_remembered_name(const LogicalRowView& view, std::string_view name) {
  if (!view.resolutions.enabled()) return nullptr;
  NameResolution* entry = view.resolutions.entry(name);
  if (entry == nullptr) return nullptr;
  if (!current(*entry, view)) refresh(*entry, view);
  if (entry->bound != nullptr && entry->bound->present && entry->binding >= view.bindings.size()) return nullptr;
  return entry;
}

}  // namespace tarnvel
