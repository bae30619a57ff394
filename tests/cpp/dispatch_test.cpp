// Builtin dispatch: names matched after Unicode lower-casing, argument counts
// checked before any argument is converted.
#include "expressions/functions/dispatch.h"

#include <gtest/gtest.h>

#include "expressions/conversions.h"
#include "runtime/execution_state.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;

// The prefix of the error for a name that dispatch knows but whose builtin is not built; it is
// followed by the serving operation's name.
const std::string kNotBuilt = "internal: builtin not built: ";

// Every argument gets the same value, and labels has one entry fewer than args (none for zero
// args). The tests build this same shape for each dispatch.
Result<RuntimeValue> dispatch(std::string_view name, size_t count, const RuntimeValue& argument = T("x")) {
  ExecutionState state;
  std::vector<RuntimeValue> args(count, argument);
  std::vector<std::string> labels(count > 0 ? count - 1 : 0, "label");
  return dispatch_builtin_function(name, args, labels, state);
}

// ABS -> aBs: every other letter upper-cased.
std::string mixed_case(std::string_view name) {
  // Raises indexes 0, 2, 4 and so on, for example "abs" becomes "AbS". Only ASCII a to z change,
  // so underscores stay.
  std::string out(name);
  for (size_t i = 0; i < out.size(); i += 2)
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  return out;
}

struct Builtin {
  const char* name;
  // Differs from name only for the aliases: cmiss is served by nmiss, and __dsl_concat__ by cat.
  const char* operation;  // the builtin that serves the name
  size_t count;           // an accepted argument count
};

TEST(Dispatch, EveryNameInMixedCaseReachesItsBuiltin) {
  const std::vector<Builtin> builtins = {
      {"abs", "abs", 1},          {"int", "int", 1},          {"exp", "exp", 1},
      {"ceil", "ceil", 1},        {"floor", "floor", 1},      {"sqrt", "sqrt", 1},
      {"sign", "sign", 1},        {"log", "log", 2},          {"round", "round", 1},
      {"pow", "pow", 2},          {"mod", "mod", 2},          {"sum", "sum", 0},
      {"mean", "mean", 3},        {"max", "max", 0},          {"min", "min", 5},
      {"nmiss", "nmiss", 2},      {"cmiss", "nmiss", 2},      {"missing", "missing", 1},
      {"hour", "hour", 1},        {"year", "year", 1},        {"mdy", "mdy", 3},
      {"intck", "intck", 3},      {"cat", "cat", 0},          {"__dsl_concat__", "cat", 2},
      {"cats", "cats", 4},        {"catt", "catt", 1},        {"catx", "catx", 1},
      {"trim", "trim", 1},        {"strip", "strip", 1},      {"length", "length", 1},
      {"lengthn", "lengthn", 1},  {"upcase", "upcase", 1},    {"lowcase", "lowcase", 1},
      {"propcase", "propcase", 1}, {"reverse", "reverse", 1}, {"compress", "compress", 2},
      {"countw", "countw", 2},    {"scan", "scan", 3},        {"substr", "substr", 2},
      {"find", "find", 4},        {"index", "index", 2},      {"repeat", "repeat", 2},
      {"tranwrd", "tranwrd", 3},  {"translate", "translate", 3}, {"put", "put", 2},
      {"input", "input", 2},      {"lag", "lag", 3},          {"lead", "lead", 1},
      {"shift", "shift", 2},      {"prxmatch", "prxmatch", 2}, {"prxchange", "prxchange", 3},
      {"apply", "apply", 1},
  };
  // Fails if an entry is dropped from or added to the list without the count changing.
  ASSERT_EQ(builtins.size(), 52u);
  for (const auto& b : builtins) {
    for (const std::string& spelling : {std::string(b.name), mixed_case(b.name)}) {
      SCOPED_TRACE(spelling);
      // Null arguments: either a builtin answers, or its error must be neither "unsupported
      // function" nor an arity error. An unbuilt builtin must name its serving operation, which is
      // how the aliases are checked.
      auto result = dispatch(spelling, b.count, Nul());
      if (result.ok()) continue;  // a real builtin answered
      EXPECT_FALSE(result.error().starts_with("unsupported function")) << result.error();
      EXPECT_EQ(result.error().find("expects"), std::string::npos) << result.error();
      if (result.error().starts_with(kNotBuilt)) {
        EXPECT_EQ(result.error(), kNotBuilt + b.operation);
      }
    }
  }
}

TEST(Dispatch, WrongArgumentCounts) {
  // Each entry holds a name, the argument counts it must refuse, and the exact message. The
  // message uses the lower-cased name, so "INT" gives "int()" and "Apply" gives "apply()".
  const std::vector<std::tuple<const char*, std::vector<size_t>, const char*>> cases = {
      {"abs", {0, 2}, "abs() expects 1 argument"},
      {"INT", {0, 2}, "int() expects 1 argument"},
      {"exp", {0, 2}, "exp() expects 1 argument"},
      {"ceil", {0, 2}, "ceil() expects 1 argument"},
      {"floor", {0, 2}, "floor() expects 1 argument"},
      {"sqrt", {0, 2}, "sqrt() expects 1 argument"},
      {"sign", {0, 2}, "sign() expects 1 argument"},
      {"log", {0, 3}, "log() expects 1 or 2 arguments"},
      {"round", {0, 3}, "round() expects 1 or 2 arguments"},
      {"pow", {1, 3}, "pow() expects 2 arguments"},
      {"mod", {0, 1, 3}, "mod() expects 2 arguments"},
      {"missing", {0, 2}, "missing() expects 1 argument"},
      {"hour", {0, 2}, "hour() expects 1 argument"},
      {"year", {0, 2}, "year() expects 1 argument"},
      {"mdy", {2, 4}, "mdy() expects 3 arguments"},
      {"intck", {0, 2, 4}, "intck() expects 3 arguments"},
      {"catx", {0}, "catx() expects at least 1 argument"},
      {"trim", {0, 2}, "trim() expects 1 argument"},
      {"strip", {0, 2}, "strip() expects 1 argument"},
      {"length", {0, 2}, "length() expects 1 argument"},
      {"lengthn", {0, 2}, "lengthn() expects 1 argument"},
      {"upcase", {0, 2}, "upcase() expects 1 argument"},
      {"lowcase", {0, 2}, "lowcase() expects 1 argument"},
      {"propcase", {0, 2}, "propcase() expects 1 argument"},
      {"reverse", {0, 2}, "reverse() expects 1 argument"},
      {"compress", {0, 3}, "compress() expects 1 or 2 arguments"},
      {"countw", {0, 3}, "countw() expects 1 or 2 arguments"},
      {"scan", {1, 4}, "scan() expects 2 or 3 arguments"},
      {"substr", {1, 4}, "substr() expects 2 or 3 arguments"},
      {"find", {1, 5}, "find() expects 2 to 4 arguments"},
      {"index", {1, 3}, "index() expects 2 arguments"},
      {"repeat", {1, 3}, "repeat() expects 2 arguments"},
      {"tranwrd", {2, 4}, "tranwrd() expects 3 arguments"},
      {"translate", {2, 4}, "translate() expects 3 arguments"},
      {"put", {1, 3}, "put() expects 2 arguments"},
      {"input", {1, 3}, "input() expects 2 arguments"},
      {"lag", {0, 4}, "lag() expects 1 to 3 arguments"},
      {"lead", {0, 4}, "lead() expects 1 to 3 arguments"},
      {"shift", {0, 4}, "shift() expects 1 to 3 arguments"},
      {"prxmatch", {1, 3}, "prxmatch() expects 2 arguments"},
      {"prxchange", {2, 4}, "prxchange() expects 3 arguments"},
      {"Apply", {0}, "apply() expects at least 1 argument"},
  };
  for (const auto& [name, counts, message] : cases) {
    for (size_t count : counts) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(count));
      // Arguments that no builtin could convert: the count is checked first.
      auto result = dispatch(name, count, RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{1, TimeUnit::Second})));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), message);
    }
  }
}

TEST(Dispatch, UnknownNames) {
  const std::vector<std::string> names = {
      "Foo", "", "ab", "dim", "VNAME", "abs ", " abs", "sumsumsums", "abcdefghijklm",
      "__dsl_concat__x", "__DSL_CONCAT_", "a_very_long_function_name_indeed",
      "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xb3",  // full-width ABS
      "\xc4\xb0nt",                            // dotted capital I lowers to i and a combining dot
      "ab\xff",                                // not UTF-8
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto result = dispatch(name, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "unsupported function: " + name);
  }
}

// A name resolved once answers every call as the dispatch by name does:
// values, arity errors and unknown names alike.
TEST(Dispatch, ResolvedBuiltinAnswersAsDispatchByName) {
  // The unknown names include '@', '[', '`' and '{', the ASCII neighbours of the letters, and
  // "abs" followed by an embedded NUL, which a length-aware string keeps.
  const std::vector<std::string> names = {
      "abs", "int", "exp", "ceil", "floor", "sqrt", "sign", "log", "round", "pow", "mod", "sum", "mean", "max",
      "min", "nmiss", "cmiss", "missing", "hour", "year", "mdy", "intck", "cat", "__dsl_concat__", "cats", "catt",
      "catx", "trim", "strip", "length", "lengthn", "upcase", "lowcase", "propcase", "reverse", "compress",
      "countw", "scan", "substr", "find", "index", "repeat", "tranwrd", "translate", "put", "input", "lag", "lead",
      "shift", "prxmatch", "prxchange", "apply", "UpCase", "COMPRESS", "__DSL_CONCAT__", "INTC\xe2\x84\xaa",
      // unknown
      "", "Foo", "dim", "abs ", "@BS", "[BS", "`bs", "{bs", std::string("abs\0", 4), "sumsumsums",
      "abcdefghijklmn", "a_very_long_function_name_indeed", "\xc4\xb0nt", "ab\xff",
      "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xb3"};
  // The fills are padded text with a tab, a number, a null, and bytes that are not UTF-8.
  const std::vector<RuntimeValue> fills = {T("  a b\tc "), N(2.5), Nul(), T("\xff\xc3")};
  for (const std::string& name : names) {
    // Each name is resolved once and reused for every count from 0 to 5 and every fill.
    const ResolvedBuiltin resolved(name);
    for (size_t count = 0; count <= 5; ++count) {
      for (const RuntimeValue& fill : fills) {
        SCOPED_TRACE(name + " with " + std::to_string(count) + " x " + value_debug_text(fill));
        std::vector<RuntimeValue> args(count, fill);
        std::vector<std::string> labels(count > 0 ? count - 1 : 0, "label");
        // Each call gets a state of its own: lag() and prxmatch() remember.
        ExecutionState by_name_state, resolved_state;
        const auto by_name = dispatch_builtin_function(name, args, labels, by_name_state);
        const auto direct = resolved(args, labels, resolved_state);
        ASSERT_EQ(by_name.ok(), direct.ok());
        if (!by_name.ok()) {
          EXPECT_EQ(direct.error(), by_name.error());
          // known() must be false exactly when dispatch by name reports an unsupported function.
          EXPECT_EQ(resolved.known(), !by_name.error().starts_with("unsupported function: "));
          continue;
        }
        EXPECT_TRUE(resolved.known());
        // Results are compared by their debug text and kind rather than by value equality.
        EXPECT_EQ(value_debug_text(direct.value()), value_debug_text(by_name.value()));
        EXPECT_EQ(direct.value().kind(), by_name.value().kind());
      }
    }
  }
}

TEST(Dispatch, FullUnicodeLowerCasing) {
  // The Kelvin sign lower-cases to the ASCII letter k.
  auto kelvin = dispatch("INTC\xe2\x84\xaa", 0);
  ASSERT_FALSE(kelvin.ok());
  EXPECT_EQ(kelvin.error(), "intck() expects 3 arguments");
}

}  // namespace
}  // namespace tarnvel
