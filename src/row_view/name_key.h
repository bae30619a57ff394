// NameKey: the normalised form of a logical name (trimmed of White_Space,
// fully upper-cased) computed without touching the heap in the common case.
// The row view normalises a name on every lookup and write, so the ASCII
// names that programs nearly always use are handled in place: an already
// normalised name is used as is, a short one is upper-cased into an inline
// buffer, and only long or non-ASCII names build a string (through ICU).
// A NameKey refers to the name it was built from and to itself, so it can be
// neither copied nor moved; keep the name alive while the key is used.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnvel {

class NameKey {
 public:
  explicit NameKey(std::string_view name);
  NameKey(const NameKey&) = delete;
  NameKey& operator=(const NameKey&) = delete;

  std::string_view view() const { return key_; }
  bool empty() const { return key_.empty(); }
  std::string str() const { return std::string(key_); }

 private:
  std::string_view key_;
  std::string owned_;
  char buffer_[64];
};

}  // namespace tarnvel
