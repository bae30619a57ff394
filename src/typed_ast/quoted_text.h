// The quoted form in which messages of the typed program format show a kind,
// a tag, a key, a lexeme or a found string: between double quotes, with a
// backslash before '"' and '\\'; tab, carriage return, line feed and NUL as
// \t, \r, \n, \0; every other control character, every character that is
// not printable and every combining mark as \u{h} (lower-case hex, no
// leading zeros); everything else, the single quote included, unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tarnvel {

std::string quoted_text(std::string_view text);

}  // namespace tarnvel
