// Text builtins. Positions, lengths and counts are in characters (Unicode
// scalar values), 1-based where the program sees them; white space is the
// Unicode White_Space property; case mappings are the full mappings.
#pragma once

#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_cat(BuiltinArgs args);  // also __dsl_concat__

// The concatenation operator's chain, folded one text at a time, as cat()
// of the two texts would give it: fails as cat() does when the result would
// pass the text bound, before anything is allocated for it.
Result<std::string> concatenated_text(std::string_view left, std::string_view right);
// The same with the left text owned and extended in place.
Status append_concatenated_text(std::string& accumulated, std::string_view piece);

BuiltinResult builtin_cats(BuiltinArgs args);
BuiltinResult builtin_catt(BuiltinArgs args);
BuiltinResult builtin_catx(BuiltinArgs args);
BuiltinResult builtin_trim(BuiltinArgs args);
BuiltinResult builtin_strip(BuiltinArgs args);
BuiltinResult builtin_length(BuiltinArgs args);
BuiltinResult builtin_lengthn(BuiltinArgs args);
BuiltinResult builtin_upcase(BuiltinArgs args);
BuiltinResult builtin_lowcase(BuiltinArgs args);
BuiltinResult builtin_propcase(BuiltinArgs args);
BuiltinResult builtin_reverse(BuiltinArgs args);
BuiltinResult builtin_compress(BuiltinArgs args);
BuiltinResult builtin_countw(BuiltinArgs args);
BuiltinResult builtin_scan(BuiltinArgs args);
BuiltinResult builtin_substr(BuiltinArgs args);
BuiltinResult builtin_find(BuiltinArgs args);
BuiltinResult builtin_index(BuiltinArgs args);
BuiltinResult builtin_repeat(BuiltinArgs args);
BuiltinResult builtin_tranwrd(BuiltinArgs args);
BuiltinResult builtin_translate(BuiltinArgs args);

// The appending forms (TextAppender, dispatch.h) of the builtins above that
// always give a text: each builtin is its appending form's text as a value.
Status append_cat(BuiltinArgs args, std::string& out);  // also __dsl_concat__
Status append_cats(BuiltinArgs args, std::string& out);
Status append_catt(BuiltinArgs args, std::string& out);
Status append_catx(BuiltinArgs args, std::string& out);
Status append_trim(BuiltinArgs args, std::string& out);  // also strip
Status append_upcase(BuiltinArgs args, std::string& out);
Status append_lowcase(BuiltinArgs args, std::string& out);
Status append_propcase(BuiltinArgs args, std::string& out);
Status append_reverse(BuiltinArgs args, std::string& out);
Status append_compress(BuiltinArgs args, std::string& out);
Status append_scan(BuiltinArgs args, std::string& out);
Status append_substr(BuiltinArgs args, std::string& out);
Status append_repeat(BuiltinArgs args, std::string& out);
Status append_tranwrd(BuiltinArgs args, std::string& out);
Status append_translate(BuiltinArgs args, std::string& out);

}  // namespace tarnvel
