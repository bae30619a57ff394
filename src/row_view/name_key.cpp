/*
 * Builds the key in one scan of the name: any byte at or above 0x80 sends the whole name through
 * the Unicode trim and upper-case into `owned_`, while an ASCII name is trimmed of ASCII
 * White_Space and has only its a–z letters raised, so an already normalised name borrows the
 * caller's text.
 */
#include "row_view/name_key.h"

#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

// The White_Space characters of ASCII.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

NameKey::NameKey(std::string_view name) {
  bool lower = false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      owned_ = unicode::to_upper(unicode::trim_white_space(name));
      key_ = owned_;
      return;
    }
    lower = lower || (c >= 'a' && c <= 'z');
  }
  // ASCII: White_Space and the full upper-case mapping reduce to their
  // ASCII parts.
  size_t begin = 0;
  size_t end = name.size();
  while (begin < end && ascii_space(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && ascii_space(static_cast<unsigned char>(name[end - 1]))) --end;
  const std::string_view trimmed = name.substr(begin, end - begin);
  // With no lower-case letter anywhere, the key is a view into the caller's own name, so that name
  // must outlive the key.
  if (!lower) {
    key_ = trimmed;
    return;
  }
  char* out = buffer_;
  // Names longer than the 64-byte inline buffer are upper-cased into `owned_` instead, which is
  // the one ASCII case that allocates.
  if (trimmed.size() > sizeof buffer_) {
    owned_.resize(trimmed.size());
    out = owned_.data();
  }
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  key_ = std::string_view(out, trimmed.size());
}

}  // namespace tarnvel
