// Values crossing to Python objects and back, inside the embedded interpreter.
#include "expressions/python_value.h"

#include <gtest/gtest.h>

#include <memory>

#include "expressions/conversions.h"
#include "pyref/python_text.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;

// Python definitions the cases use. numpy is not installed: its bool type is
// imitated by a class whose type says module "numpy" and name "bool_".
constexpr const char* kPrelude = R"PY(
import datetime, decimal

NumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: self.v,
                               "__init__": lambda self, v: setattr(self, "v", v),
                               "__float__": lambda self: 42.0, "__str__": lambda self: "npbool"})
NumpyBool2 = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: False})
def _bad_bool(self): raise ValueError("no truth")
NumpyBoolRaising = type("bool_", (), {"__module__": "numpy", "__bool__": _bad_bool, "__float__": lambda self: 7.0})
NumpyInt = type("int64", (), {"__module__": "numpy", "__index__": lambda self: 3})
NotNumpyBool = type("bool_", (), {"__module__": "numpyx", "__bool__": lambda self: True,
                                  "__str__": lambda self: "not numpy"})

class TextOfItsOwn(str):
    def __str__(self): return "its own"
class Big(int): pass

class WithFloat:
    def __float__(self): return 2.5
class BadStr:
    def __str__(self): raise ValueError("nope")
class BadFloat:
    def __float__(self): raise KeyError("k")
    def __str__(self): return "bad float"

class ShiftedDateTime(datetime.datetime):
    @property
    def hour(self): return 24
class HugeYear(datetime.date):
    @property
    def year(self): return 2**40
class Month13(datetime.date):
    @property
    def month(self): return 13
class LeapTime(datetime.time):
    @property
    def microsecond(self): return 1_500_000
class TooLongTime(datetime.time):
    @property
    def microsecond(self): return 2_000_000

class Shrinks:
    # Empties its container while it is converted.
    def __init__(self, container): self.container = container
    def __float__(self):
        self.container.clear()
        return 1.0
class Grows:
    def __init__(self, container): self.container = container
    def __float__(self):
        self.container.append(99)
        return 1.0
class AddsKey:
    def __init__(self, container): self.container = container
    def __str__(self):
        self.container["new"] = 1
        return "k"
class SwapsKeys:
    def __init__(self, container): self.container = container
    def __float__(self):
        self.container.pop("b")
        self.container["c"] = 3
        return 1.0

def deep(n):
    x = None
    for _ in range(n): x = [x]
    return x

def cyclic():
    x = [1]
    x.append(x)
    return x

def shrinking_list():
    l = [0, 2, 3]
    l[0] = Shrinks(l)
    return l
def growing_list():
    l = [0, 2]
    l[0] = Grows(l)
    return l
def dict_with_growing_key():
    d = {}
    d[AddsKey(d)] = 1
    d["b"] = 2
    return d
def dict_with_swapping_value():
    d = {"a": 0, "b": 2}
    d["a"] = SwapsKeys(d)
    return d
)PY";

// Fixture whose suite-wide state is a globals dict holding the prelude's names and one PythonTypes
// that every case reuses; both are built once, before any case runs.
class PythonValueTest : public ::testing::Test {
 protected:
  // Builds the kept types, then runs the prelude as a module in a fresh globals dict. If it
  // raises, PyErr_Print shows the traceback and clears the error, and the suite fails.
  static void SetUpTestSuite() {
    types_ = std::make_unique<PythonTypes>();
    globals_ = PyRef::steal(PyDict_New());
    // The prelude's import statements and its calls to type() and setattr need the builtins in the
    // globals.
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef done = PyRef::steal(PyRun_String(kPrelude, Py_file_input, globals_.get(), globals_.get()));
    if (!done) {
      PyErr_Print();
      FAIL() << "prelude failed";
    }
  }
  // Drops both static references so that no Python object from the suite stays held after the last
  // case.
  static void TearDownTestSuite() {
    types_.reset();
    globals_.reset();
  }

  // Evaluates a single expression, not statements, in the prelude's globals so that names such as
  // NumpyBool resolve. On failure it reports the code and returns an empty PyRef, which callers
  // stop on with ASSERT_TRUE.
  static PyRef eval(const std::string& code) {
    PyRef result = PyRef::steal(PyRun_String(code.c_str(), Py_eval_input, globals_.get(), globals_.get()));
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "eval failed: " << code;
    }
    return result;
  }
  // Gives the Python repr as UTF-8, or a marker text if repr itself raises, so results can be
  // compared as Python would print them.
  static std::string repr(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Repr(object));
    return text ? *py_str_to_utf8(text.get()) : "<repr failed>";
  }

  // The conversions with the types kept for a call, as apply() makes them:
  // the first ones look the types up, the later ones take the shortcuts
  // that the kept types allow. Each case runs through both and must give
  // what the conversion without them gives.
  static PythonTypes& kept() { return *types_; }

  // Shared by eval for every case; it holds the prelude's classes and functions.
  static PyRef globals_;
  // Owned by the suite and handed out through kept(); the lookups it records in one case carry
  // into the next.
  static std::unique_ptr<PythonTypes> types_;
};
// Static members need one out-of-class definition each.
PyRef PythonValueTest::globals_;
std::unique_ptr<PythonTypes> PythonValueTest::types_;

TEST_F(PythonValueTest, FromPythonOrderOfTypeTests) {
  // The order of the table shows which test catches an object first. NumpyBoolRaising falls
  // through to __float__ and gives 7.0, and BadFloat falls through to str(). 2**53 + 1 =
  // 9007199254740993 has no double, so it rounds to 9007199254740992. 10**400 overflows a double,
  // so it comes back as its 401 digits of text. The aware datetime keeps its wall clock 10:30:15
  // and drops the offset, and 123456 microseconds become 123'456'000 nanoseconds.
  const std::vector<std::pair<const char*, RuntimeValue>> cases = {
      {"None", Nul()},
      {"True", B(true)},
      {"False", B(false)},
      {"NumpyBool(True)", B(true)},
      {"NumpyBool(False)", B(false)},
      {"NumpyBool2()", B(false)},
      {"NumpyBoolRaising()", N(7.0)},    // its truth value fails: on to the float test
      {"NotNumpyBool()", T("not numpy")},
      {"NumpyInt()", N(3.0)},
      {"3", N(3.0)},
      {"2**53 + 1", N(9007199254740992.0)},
      {"-1.5", N(-1.5)},
      {"float('nan')", N(kNaN)},
      {"WithFloat()", N(2.5)},
      {"BadFloat()", T("bad float")},
      {"10**400", T("1" + std::string(400, '0'))},
      {"decimal.Decimal('1.50')", Dec("1.50")},
      {"decimal.Decimal('-Infinity')", Dec("-Infinity")},
      {"'12'", T("12")},
      {"TextOfItsOwn('x')", T("its own")},  // a str of a type of its own is converted by its str()
      {"Big(7)", N(7.0)},
      {"b'ab'", T("b'ab'")},
      {"{1}", T("{1}")},
      {"'\\ud800x'", T("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx")},
      {"(1, 'a')", L({N(1), T("a")})},
      {"[1, 'a']", L({N(1), T("a")})},
      {"[]", L({})},
      {"{1: 'x', 'k': None, (1,): [True]}", S({{"1", T("x")}, {"k", Nul()}, {"(1,)", L({B(true)})}})},
      {"{'\\udc80': 1}", S({{"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", N(1)}})},
      {"datetime.datetime(2024, 1, 5, 10, 30, 15, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))",
       DT(2024, 1, 5, 10, 30, 15, 123'456'000)},
      {"datetime.date(2024, 1, 5)", D(2024, 1, 5)},
      {"datetime.date(1, 1, 1)", D(1, 1, 1)},
      {"datetime.time(23, 59, 59, 999999)", Tm(23, 59, 59, 999'999'000)},
      {"LeapTime(23, 59, 59)", Tm(23, 59, 59, 1'500'000'000)},
      {"growing_list()", L({N(1), N(2)})},     // read to its first length only
      {"shrinking_list()", L({N(1)})},         // ends where the list now ends
      {"dict_with_swapping_value()", S({{"a", N(1)}, {"b", N(2)}})},  // the items as the conversion began
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    PyRef object = eval(code);
    ASSERT_TRUE(object);
    // The conversion without kept types is the reference the other two paths must match.
    auto result = value_from_python(object.get());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(value_debug_text(*result), value_debug_text(expected));
    // A successful conversion must leave no Python exception pending.
    EXPECT_FALSE(PyErr_Occurred());
    for (int pass = 0; pass < 2; ++pass) {  // each on an object of its own: some change as they convert
      // On pass 0 this path fills kept() and on pass 1 it reuses what pass 0 stored, so both paths
      // meet the same expected value.
      auto with_types = value_from_python(eval(code).get(), &kept());
      ASSERT_TRUE(with_types.ok()) << with_types.error();
      EXPECT_EQ(value_debug_text(*with_types), value_debug_text(expected));
      RuntimeValue into = N(0.5);  // a number, kept in place when a float comes
      // Writes into an existing value instead of returning a new one.
      ASSERT_TRUE(value_from_python_into(eval(code).get(), kept(), into).ok());
      EXPECT_EQ(value_debug_text(into), value_debug_text(expected));
    }
    EXPECT_FALSE(PyErr_Occurred());
  }
  // Every object in the table must leave kept() reporting all_plain.
  EXPECT_TRUE(kept().all_plain);
}

// Each failure comes back as "ExceptionName: message" text. An exception raised by a Python call
// during the conversion, such as BadStr's __str__, passes through unchanged even from inside a
// list or a dict key.
TEST_F(PythonValueTest, FromPythonFailures) {
  // The interpreter's recursion guard may trip in the conversion or in a call it makes.
  const std::string kRecursion = "RecursionError: maximum recursion depth exceeded while ";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"BadStr()", "ValueError: nope"},
      {"[1, BadStr()]", "ValueError: nope"},
      {"{BadStr(): 1}", "ValueError: nope"},
      {"decimal.Decimal('1') if False else [decimal.Decimal('2'), BadStr()]", "ValueError: nope"},
      {"ShiftedDateTime(2024, 1, 1)", "ValueError: invalid python datetime time component"},
      {"HugeYear(2024, 1, 1)", "OverflowError: out of range integral type conversion attempted"},
      {"Month13(2024, 1, 1)", "ValueError: invalid python date component"},
      {"TooLongTime(1, 2, 3)", "ValueError: invalid python time component"},
      {"dict_with_growing_key()", "RuntimeError: dictionary changed size during iteration"},
      {"cyclic()", kRecursion},
      {"deep(100000)", kRecursion},
  };
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    PyRef object = eval(code);
    ASSERT_TRUE(object);
    auto result = value_from_python(object.get());
    ASSERT_FALSE(result.ok()) << value_debug_text(*result);
    // For recursion only the start is fixed, because the rest depends on where the guard tripped.
    if (message == kRecursion) {
      EXPECT_TRUE(result.error().starts_with(kRecursion)) << result.error();
    } else {
      EXPECT_EQ(result.error(), message);
    }
    EXPECT_FALSE(PyErr_Occurred());
    RuntimeValue into = T("left alone");
    // into starts as text so the check below can tell whether a failed conversion wrote to it.
    Status with_types = value_from_python_into(eval(code).get(), kept(), into);
    ASSERT_FALSE(with_types.ok());
    // Compares only the first kRecursion.size() characters. A shorter message comes back whole
    // from substr, so those messages still compare exactly.
    EXPECT_EQ(with_types.error().substr(0, kRecursion.size()), result.error().substr(0, kRecursion.size()));
    // A failed conversion leaves the target value as it was.
    EXPECT_EQ(value_debug_text(into), value_debug_text(T("left alone")));
    // The error was taken out of the interpreter and turned into text, so nothing is left pending.
    EXPECT_FALSE(PyErr_Occurred());
  }
  // The exception object itself, for callers that raise it on.
  PyRef object = eval("Month13(2024, 1, 1)");
  // Returns the exception object rather than text, here the same ValueError that the Month13 case
  // reports.
  auto raised = value_from_python_or_exception(object.get());
  ASSERT_FALSE(raised.ok());
  EXPECT_TRUE(PyErr_GivenExceptionMatches(raised.error().get(), PyExc_ValueError));
  // Deep but within the limit converts.
  PyRef shallow = eval("deep(500)");
  // 500 levels stay under the recursion limit that deep(100000) trips.
  EXPECT_TRUE(value_from_python(shallow.get()).ok());
}

TEST_F(PythonValueTest, ToPython) {
  // The reprs show the conversion rules. DT's 999 nanoseconds truncate to 0 microseconds, and repr
  // then omits the zero seconds. 1'999 nanoseconds give 1 microsecond and 999'999'999 give 999999,
  // so the conversion truncates and never rounds. N(1) becomes the float 1.0 while I(1) stays an
  // int. With a duplicate key the last value wins, but 'a' keeps its first position.
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {Nul(), "None"},
      {I(-5), "-5"},
      {U(UINT64_MAX), "18446744073709551615"},
      {N(kNaN), "nan"},
      {N(-0.0), "-0.0"},
      {B(true), "True"},
      {Dec("1.50"), "Decimal('1.50')"},
      {T("h\xc3\xa9"), "'h\xc3\xa9'"},
      {D(2024, 1, 5), "datetime.date(2024, 1, 5)"},
      {DT(2024, 1, 5, 10, 0, 0, 999), "datetime.datetime(2024, 1, 5, 10, 0)"},
      {DT(2024, 1, 5, 10, 0, 0, 1'999), "datetime.datetime(2024, 1, 5, 10, 0, 0, 1)"},
      {Tm(23, 59, 59, 999'999'999), "datetime.time(23, 59, 59, 999999)"},
      {L({I(1), T("a"), L({})}), "[1, 'a', []]"},
      {S({{"a", N(1)}, {"b", T("x")}}), "{'a': 1.0, 'b': 'x'}"},
      {S({{"a", I(1)}, {"b", I(2)}, {"a", I(3)}}), "{'a': 3, 'b': 2}"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value_debug_text(value));
    // Without kept types, the reference result for this case.
    auto result = value_to_python(value);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(repr(result->get()), expected);
    for (int pass = 0; pass < 2; ++pass) {
      // Two passes, as in FromPython: the first fills kept() and the second uses what it holds.
      auto with_types = value_to_python(value, &kept());
      ASSERT_TRUE(with_types.ok()) << with_types.error();
      EXPECT_EQ(repr(with_types->get()), expected);
    }
  }
}

TEST_F(PythonValueTest, ToPythonFailures) {
  // Builds 12,000 nested one-item lists by moving each level into the next, so that no deep copy
  // is ever made.
  RuntimeValue deep = Nul();
  for (int i = 0; i < 12'000; ++i) {
    ListValue wrapper;
    wrapper.items.push_back(std::move(deep));  // an initializer list would copy
    // Builds the list alternative of the variant directly from the moved wrapper.
    deep = RuntimeValue(ValueVariant(std::in_place_index<11>, std::move(wrapper)));
  }
  // Raw timestamps and raw times have no Python counterpart, and that error is the same when the
  // value sits inside a list. Python's date accepts years 1 to 9999. 1'000'000'000 nanoseconds
  // become 1'000'000 microseconds, one past the range. Python's decimal refuses "abc".
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {TS(5, TimeUnit::Second, "UTC"),
       "raw timestamp (value=5, unit=Second, timezone=Some(\"UTC\")) cannot be converted to a Python object"},
      {L({I(1), RT(5, TimeUnit::Millisecond)}),
       "raw time (value=5, unit=Millisecond) cannot be converted to a Python object"},
      {D(0, 6, 1), "ValueError: year 0 is out of range"},
      {D(10000, 1, 1), "ValueError: year 10000 is out of range"},
      {Tm(23, 59, 59, 1'000'000'000), "ValueError: microsecond must be in 0..999999"},
      {Dec("abc"), "InvalidOperation: [<class 'decimal.ConversionSyntax'>]"},
  };
  for (const auto& [value, message] : cases) {
    auto result = value_to_python(value);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
    EXPECT_FALSE(PyErr_Occurred());
    auto with_types = value_to_python(value, &kept());
    ASSERT_FALSE(with_types.ok());
    EXPECT_EQ(with_types.error(), message);
    EXPECT_FALSE(PyErr_Occurred());
  }
  // The depth fails with a RecursionError message instead of overflowing the C++ stack.
  auto too_deep = value_to_python(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "RecursionError: maximum recursion depth exceeded while converting a value to a Python object");
  EXPECT_FALSE(PyErr_Occurred());
  // Taken apart level by level: destroying it whole would recurse as deep (fine
  // in optimised builds, too deep for sanitizer builds' larger frames).
  while (deep.kind() == ValueKind::List && !deep.as_list().items.empty()) {
    // Moves the only item out first, so that assigning to deep destroys one level whose item is
    // already moved-from.
    RuntimeValue inner = std::move(std::get<ListValue>(deep.v).items[0]);
    deep = std::move(inner);
  }

  // Runs once without kept types and once with them.
  for (PythonTypes* types : {static_cast<PythonTypes*>(nullptr), &kept()}) {
    ASSERT_TRUE(value_to_python(N(1), types).ok());  // the types looked up first
    // 0xff can never occur in UTF-8, so creating the str fails with UnicodeDecodeError.
    auto invalid = value_to_python(T("a\xff"), types);
    ASSERT_FALSE(invalid.ok());
    EXPECT_TRUE(invalid.error().starts_with("UnicodeDecodeError: ")) << invalid.error();
    EXPECT_FALSE(PyErr_Occurred());
  }
}

}  // namespace
}  // namespace tarnvel
