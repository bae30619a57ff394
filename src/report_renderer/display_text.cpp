/*
 * Decides how each decoded character is drawn. substitute_for picks a visible replacement for
 * characters that must not reach the terminal, and char_width asks ICU for the column width.
 * shown_width and append_shown combine the two with tab expansion at the current column. The line
 * functions walk UTF-8 text and feed the running column back in, so tabs line up. display_width
 * measures the produced text again by the same rules.
 */
#include "report_renderer/display_text.h"

#include <unicode/uchar.h>

#include "unicode/unicode_text.h"

namespace tarnvel::report {

size_t char_width(char32_t c) {
  // Below the combining diacritics nothing is wide or zero-width (the soft
  // hyphen is shown by most terminals and counts as one column).
  if (c < 0x300) return 1;
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul medial vowels and finals join the syllable
  const auto uc = static_cast<UChar32>(c);
  const int8_t type = u_charType(uc);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  const int32_t east_asian = u_getIntPropertyValue(uc, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  return 1;
}

char32_t substitute_for(char32_t c) {
  // For example LF (0x0A) becomes U+240A; this is how display_single_line shows line breaks on one
  // line.
  if (c < 0x20) return 0x2400 + c;  // control pictures
  if (c < 0x7F) return 0;
  if (c == 0x7F) return 0x2421;
  if (c < 0xA0) return unicode::kReplacementCharacter;
  if (c == 0x2028 || c == 0x2029) return unicode::kReplacementCharacter;
  // No bidirectional control lies below U+0600 (the first is U+061C), so the property lookup is
  // skipped for most text.
  if (c >= 0x600 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL))
    return unicode::kReplacementCharacter;
  return 0;
}

size_t shown_width(char32_t c, size_t col) {
  // For example, at column 6 a tab takes 4 - 6 % 4 = 2 columns and ends at column 8.
  if (c == '\t') return kTabWidth - col % kTabWidth;
  // Control pictures and U+FFFD always count as one column, whatever ICU would report for them.
  if (substitute_for(c) != 0) return 1;
  return char_width(c);
}

size_t append_shown(std::string& out, char32_t c, size_t col) {
  if (c == '\t') {
    const size_t width = kTabWidth - col % kTabWidth;
    out.append(width, ' ');
    return width;
  }
  if (const char32_t substitute = substitute_for(c); substitute != 0) {
    unicode::append_utf8(out, substitute);
    return 1;
  }
  unicode::append_utf8(out, c);
  return char_width(c);
}

std::vector<std::string> display_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (true) {
    const size_t newline = text.find('\n', begin);
    size_t end = newline == std::string_view::npos ? text.size() : newline;
    // Only a CR right before an LF is dropped; a lone CR, or one at the end of the text, stays and
    // is shown as its control picture.
    if (newline != std::string_view::npos && end > begin && text[end - 1] == '\r') --end;
    std::string line;
    size_t col = 0;
    size_t pos = begin;
    while (pos < end) col += append_shown(line, unicode::decode_next(text.substr(0, end), pos), col);
    lines.push_back(std::move(line));
    // A trailing LF therefore yields a final empty line, and an empty text yields one empty line.
    if (newline == std::string_view::npos) break;
    begin = newline + 1;
  }
  return lines;
}

std::string display_single_line(std::string_view text) {
  std::string out;
  size_t col = 0;
  size_t pos = 0;
  while (pos < text.size()) col += append_shown(out, unicode::decode_next(text, pos), col);
  return out;
}

size_t display_width(std::string_view shown) {
  size_t width = 0;
  size_t pos = 0;
  while (pos < shown.size()) width += shown_width(unicode::decode_next(shown, pos), width);
  return width;
}

}  // namespace tarnvel::report
