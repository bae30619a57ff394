// Stand-ins for builtins whose implementation has not been added yet: each
// answers with an internal error naming itself. An entry is removed here when
// its real implementation lands.
#include "expressions/functions/apply_builtin.h"
#include "expressions/functions/format_builtins.h"
#include "expressions/functions/numeric_builtins.h"
#include "expressions/functions/regex_builtins.h"
#include "expressions/functions/shift_builtins.h"
#include "expressions/functions/string_builtins.h"

namespace tarnvel {

namespace {
BuiltinResult not_built(const char* name) { return fail(std::string("internal: builtin not built: ") + name); }
}  // namespace

// numeric_builtins.h
BuiltinResult builtin_abs(BuiltinArgs) { return not_built("abs"); }
BuiltinResult builtin_int(BuiltinArgs) { return not_built("int"); }
BuiltinResult builtin_exp(BuiltinArgs) { return not_built("exp"); }
BuiltinResult builtin_ceil(BuiltinArgs) { return not_built("ceil"); }
BuiltinResult builtin_floor(BuiltinArgs) { return not_built("floor"); }
BuiltinResult builtin_sqrt(BuiltinArgs) { return not_built("sqrt"); }
BuiltinResult builtin_sign(BuiltinArgs) { return not_built("sign"); }
BuiltinResult builtin_log(BuiltinArgs) { return not_built("log"); }
BuiltinResult builtin_round(BuiltinArgs) { return not_built("round"); }
BuiltinResult builtin_pow(BuiltinArgs) { return not_built("pow"); }
BuiltinResult builtin_mod(BuiltinArgs) { return not_built("mod"); }
BuiltinResult builtin_sum(BuiltinArgs) { return not_built("sum"); }
BuiltinResult builtin_mean(BuiltinArgs) { return not_built("mean"); }
BuiltinResult builtin_max(BuiltinArgs) { return not_built("max"); }
BuiltinResult builtin_min(BuiltinArgs) { return not_built("min"); }
BuiltinResult builtin_nmiss(BuiltinArgs) { return not_built("nmiss"); }
BuiltinResult builtin_missing(BuiltinArgs) { return not_built("missing"); }
BuiltinResult builtin_hour(BuiltinArgs) { return not_built("hour"); }
BuiltinResult builtin_year(BuiltinArgs) { return not_built("year"); }
BuiltinResult builtin_mdy(BuiltinArgs) { return not_built("mdy"); }
BuiltinResult builtin_intck(BuiltinArgs) { return not_built("intck"); }

// string_builtins.h
BuiltinResult builtin_cat(BuiltinArgs) { return not_built("cat"); }
BuiltinResult builtin_cats(BuiltinArgs) { return not_built("cats"); }
BuiltinResult builtin_catt(BuiltinArgs) { return not_built("catt"); }
BuiltinResult builtin_catx(BuiltinArgs) { return not_built("catx"); }
BuiltinResult builtin_trim(BuiltinArgs) { return not_built("trim"); }
BuiltinResult builtin_strip(BuiltinArgs) { return not_built("strip"); }
BuiltinResult builtin_length(BuiltinArgs) { return not_built("length"); }
BuiltinResult builtin_lengthn(BuiltinArgs) { return not_built("lengthn"); }
BuiltinResult builtin_upcase(BuiltinArgs) { return not_built("upcase"); }
BuiltinResult builtin_lowcase(BuiltinArgs) { return not_built("lowcase"); }
BuiltinResult builtin_propcase(BuiltinArgs) { return not_built("propcase"); }
BuiltinResult builtin_reverse(BuiltinArgs) { return not_built("reverse"); }
BuiltinResult builtin_compress(BuiltinArgs) { return not_built("compress"); }
BuiltinResult builtin_countw(BuiltinArgs) { return not_built("countw"); }
BuiltinResult builtin_scan(BuiltinArgs) { return not_built("scan"); }
BuiltinResult builtin_substr(BuiltinArgs) { return not_built("substr"); }
BuiltinResult builtin_find(BuiltinArgs) { return not_built("find"); }
BuiltinResult builtin_index(BuiltinArgs) { return not_built("index"); }
BuiltinResult builtin_repeat(BuiltinArgs) { return not_built("repeat"); }
BuiltinResult builtin_tranwrd(BuiltinArgs) { return not_built("tranwrd"); }
BuiltinResult builtin_translate(BuiltinArgs) { return not_built("translate"); }

// format_builtins.h
BuiltinResult builtin_put(BuiltinArgs, ExecutionState&) { return not_built("put"); }
BuiltinResult builtin_input(BuiltinArgs, ExecutionState&) { return not_built("input"); }

// shift_builtins.h
BuiltinResult builtin_lag(BuiltinArgs, ExecutionState&) { return not_built("lag"); }
BuiltinResult builtin_lead(BuiltinArgs, ExecutionState&) { return not_built("lead"); }
BuiltinResult builtin_shift(BuiltinArgs, ExecutionState&) { return not_built("shift"); }

// regex_builtins.h
BuiltinResult builtin_prxmatch(BuiltinArgs, ExecutionState&) { return not_built("prxmatch"); }
BuiltinResult builtin_prxchange(BuiltinArgs, ExecutionState&) { return not_built("prxchange"); }

// apply_builtin.h
BuiltinResult builtin_apply(BuiltinArgs, std::span<const std::string>, ExecutionState&) {
  return not_built("apply");
}

}  // namespace tarnvel
