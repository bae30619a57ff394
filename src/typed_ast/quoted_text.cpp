/*
 * Quotes text in one pass over its bytes. Printable ASCII is copied straight through. Any other
 * byte starts a decoded code point, which is then either given a short escape, written as a hex
 * code, re-encoded or copied byte for byte.
 */
#include "typed_ast/quoted_text.h"

#include <unicode/uchar.h>

#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// Printable means: not a control, format, surrogate, private-use,
// unassigned or separator character, the ASCII space excepted.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII other than the two escaped bytes passes straight.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const size_t start = pos;
    const char32_t c = unicode::decode_next(text, pos);
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_code_escape(out, c);
    } else if (c == unicode::kReplacementCharacter) {
      unicode::append_utf8(out, c);  // ill-formed bytes show as U+FFFD
    } else {
      // decode_next has moved pos past this character, so this copies its original bytes
      // unchanged.
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnvel
