/*
 * Quotes a text for messages by decoding it one character at a time, so each escape applies to a
 * whole decoded character rather than to a byte.
 */
#include "unicode/debug_quote.h"

#include <cstdio>

#include "unicode/unicode_text.h"

namespace tarnvel::unicode {

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tarnvel::unicode
