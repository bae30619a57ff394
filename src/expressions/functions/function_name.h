// The lower-cased form of a called function name, for matching it against
// the builtin and array-function names. ASCII names (nearly all of them) are
// lowered into an inline buffer; any other name takes the full Unicode
// lower-case mapping, which may change its length (the Kelvin sign becomes k).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "unicode/unicode_text.h"

namespace tarnvel {

class LoweredFunctionName {
 public:
  // No function name is longer than this; longer ASCII names are kept only
  // as "too long to match".
  static constexpr size_t kMaxMatchedLength = 14;

  explicit LoweredFunctionName(std::string_view name) {
    bool ascii = true;
    for (unsigned char c : name) {
      if (c >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (!ascii) {
      heap_ = unicode::to_lower(name);
      view_ = heap_;
      return;
    }
    if (name.size() > kMaxMatchedLength) {
      view_ = {};
      too_long_ = true;
      return;
    }
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      inline_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    view_ = std::string_view(inline_.data(), name.size());
  }
  LoweredFunctionName(const LoweredFunctionName&) = delete;
  LoweredFunctionName& operator=(const LoweredFunctionName&) = delete;

  // Empty for an ASCII name too long to be any function's name.
  std::string_view view() const { return view_; }
  bool equals(std::string_view lowered) const { return !too_long_ && view_ == lowered; }

 private:
  std::array<char, kMaxMatchedLength> inline_{};
  std::string heap_;
  std::string_view view_;
  bool too_long_ = false;
};

}  // namespace tarnvel
