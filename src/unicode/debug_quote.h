// The debug form of a text inside messages: double quotes around it, with
// backslash escapes for the quote, the backslash, \0, \t, \r, \n and
// \u{h} for other control characters. Ill-formed UTF-8 reads as U+FFFD, so
// the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarnvel::unicode {

void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace tarnvel::unicode
