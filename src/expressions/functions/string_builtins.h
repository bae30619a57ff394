// Text builtins. Positions, lengths and counts are in characters (Unicode
// scalar values), 1-based where the program sees them; white space is the
// Unicode White_Space property; case mappings are the full mappings.
#pragma once

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_cat(BuiltinArgs args);  // also __dsl_concat__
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

}  // namespace tarnvel
