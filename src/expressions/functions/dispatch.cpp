#include "expressions/functions/dispatch.h"

#include "expressions/functions/apply_builtin.h"
#include "expressions/functions/format_builtins.h"
#include "expressions/functions/function_name.h"
#include "expressions/functions/numeric_builtins.h"
#include "expressions/functions/regex_builtins.h"
#include "expressions/functions/shift_builtins.h"
#include "expressions/functions/string_builtins.h"

namespace tarnvel {

namespace {

bool count_is(size_t count, size_t expected) { return count == expected; }
bool count_in(size_t count, size_t lowest, size_t highest) { return count >= lowest && count <= highest; }

}  // namespace

// The name's byte length picks a handful of fixed comparisons; nothing is
// built or cached between calls.
Result<RuntimeValue> dispatch_builtin_function(std::string_view name, BuiltinArgs args,
                                               std::span<const std::string> labels, ExecutionState& state) {
  const LoweredFunctionName lowered(name);
  const std::string_view n = lowered.view();
  const size_t count = args.size();

#define TV_BUILTIN(literal, arity_ok, message, call) \
  if (n == literal) {                                \
    if (!(arity_ok)) return fail(message);           \
    return call;                                     \
  }

  switch (n.size()) {
    case 3:
      TV_BUILTIN("abs", count_is(count, 1), "abs() expects 1 argument", builtin_abs(args))
      TV_BUILTIN("int", count_is(count, 1), "int() expects 1 argument", builtin_int(args))
      TV_BUILTIN("exp", count_is(count, 1), "exp() expects 1 argument", builtin_exp(args))
      TV_BUILTIN("log", count_in(count, 1, 2), "log() expects 1 or 2 arguments", builtin_log(args))
      TV_BUILTIN("pow", count_is(count, 2), "pow() expects 2 arguments", builtin_pow(args))
      TV_BUILTIN("mod", count_is(count, 2), "mod() expects 2 arguments", builtin_mod(args))
      TV_BUILTIN("sum", true, "", builtin_sum(args))
      TV_BUILTIN("max", true, "", builtin_max(args))
      TV_BUILTIN("min", true, "", builtin_min(args))
      TV_BUILTIN("mdy", count_is(count, 3), "mdy() expects 3 arguments", builtin_mdy(args))
      TV_BUILTIN("cat", true, "", builtin_cat(args))
      TV_BUILTIN("put", count_is(count, 2), "put() expects 2 arguments", builtin_put(args, state))
      TV_BUILTIN("lag", count_in(count, 1, 3), "lag() expects 1 to 3 arguments", builtin_lag(args, state))
      break;
    case 4:
      TV_BUILTIN("ceil", count_is(count, 1), "ceil() expects 1 argument", builtin_ceil(args))
      TV_BUILTIN("sqrt", count_is(count, 1), "sqrt() expects 1 argument", builtin_sqrt(args))
      TV_BUILTIN("sign", count_is(count, 1), "sign() expects 1 argument", builtin_sign(args))
      TV_BUILTIN("mean", true, "", builtin_mean(args))
      TV_BUILTIN("hour", count_is(count, 1), "hour() expects 1 argument", builtin_hour(args))
      TV_BUILTIN("year", count_is(count, 1), "year() expects 1 argument", builtin_year(args))
      TV_BUILTIN("cats", true, "", builtin_cats(args))
      TV_BUILTIN("catt", true, "", builtin_catt(args))
      TV_BUILTIN("catx", count >= 1, "catx() expects at least 1 argument", builtin_catx(args))
      TV_BUILTIN("trim", count_is(count, 1), "trim() expects 1 argument", builtin_trim(args))
      TV_BUILTIN("scan", count_in(count, 2, 3), "scan() expects 2 or 3 arguments", builtin_scan(args))
      TV_BUILTIN("find", count_in(count, 2, 4), "find() expects 2 to 4 arguments", builtin_find(args))
      TV_BUILTIN("lead", count_in(count, 1, 3), "lead() expects 1 to 3 arguments", builtin_lead(args, state))
      break;
    case 5:
      TV_BUILTIN("floor", count_is(count, 1), "floor() expects 1 argument", builtin_floor(args))
      TV_BUILTIN("round", count_in(count, 1, 2), "round() expects 1 or 2 arguments", builtin_round(args))
      TV_BUILTIN("nmiss", true, "", builtin_nmiss(args))
      TV_BUILTIN("cmiss", true, "", builtin_nmiss(args))
      TV_BUILTIN("intck", count_is(count, 3), "intck() expects 3 arguments", builtin_intck(args))
      TV_BUILTIN("strip", count_is(count, 1), "strip() expects 1 argument", builtin_strip(args))
      TV_BUILTIN("index", count_is(count, 2), "index() expects 2 arguments", builtin_index(args))
      TV_BUILTIN("input", count_is(count, 2), "input() expects 2 arguments", builtin_input(args, state))
      TV_BUILTIN("shift", count_in(count, 1, 3), "shift() expects 1 to 3 arguments", builtin_shift(args, state))
      TV_BUILTIN("apply", count >= 1, "apply() expects at least 1 argument", builtin_apply(args, labels, state))
      break;
    case 6:
      TV_BUILTIN("length", count_is(count, 1), "length() expects 1 argument", builtin_length(args))
      TV_BUILTIN("upcase", count_is(count, 1), "upcase() expects 1 argument", builtin_upcase(args))
      TV_BUILTIN("countw", count_in(count, 1, 2), "countw() expects 1 or 2 arguments", builtin_countw(args))
      TV_BUILTIN("substr", count_in(count, 2, 3), "substr() expects 2 or 3 arguments", builtin_substr(args))
      TV_BUILTIN("repeat", count_is(count, 2), "repeat() expects 2 arguments", builtin_repeat(args))
      break;
    case 7:
      TV_BUILTIN("missing", count_is(count, 1), "missing() expects 1 argument", builtin_missing(args))
      TV_BUILTIN("lengthn", count_is(count, 1), "lengthn() expects 1 argument", builtin_lengthn(args))
      TV_BUILTIN("lowcase", count_is(count, 1), "lowcase() expects 1 argument", builtin_lowcase(args))
      TV_BUILTIN("reverse", count_is(count, 1), "reverse() expects 1 argument", builtin_reverse(args))
      TV_BUILTIN("tranwrd", count_is(count, 3), "tranwrd() expects 3 arguments", builtin_tranwrd(args))
      break;
    case 8:
      TV_BUILTIN("propcase", count_is(count, 1), "propcase() expects 1 argument", builtin_propcase(args))
      TV_BUILTIN("compress", count_in(count, 1, 2), "compress() expects 1 or 2 arguments", builtin_compress(args))
      TV_BUILTIN("prxmatch", count_is(count, 2), "prxmatch() expects 2 arguments", builtin_prxmatch(args, state))
      break;
    case 9:
      TV_BUILTIN("translate", count_is(count, 3), "translate() expects 3 arguments", builtin_translate(args))
      TV_BUILTIN("prxchange", count_is(count, 3), "prxchange() expects 3 arguments",
                 builtin_prxchange(args, state))
      break;
    case 14:
      TV_BUILTIN("__dsl_concat__", true, "", builtin_cat(args))
      break;
    default:
      break;
  }
#undef TV_BUILTIN
  return fail("unsupported function: " + std::string(name));
}

}  // namespace tarnvel
