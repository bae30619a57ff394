/*
 * Tests builtin_apply, which looks up a host callable by the text in its first argument, passes
 * the remaining runtime values to it as positional Python objects and converts the returned object
 * back into a runtime value. The fixture runs a block of Python source in a fresh namespace and
 * registers its functions, plus one integer that cannot be called, in the execution state's apply
 * registry. Every call goes through a helper that also fails the test if a Python exception is
 * left pending. The cases cover conversions both ways, argument order and types, the exact error
 * text of each failure, results that cannot be converted, and reference counts and allocations
 * over many calls.
 */
#include "expressions/functions/apply_builtin.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyref/py_ref.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

// Host callables as a host would register them.
constexpr const char* kHostCode = R"py(
import datetime

def three(*args): return 3
def yes(*args): return True
def nothing(*args): return None
def a_list(*args): return [1, "a"]
def a_dict(*args): return {"a": 1, "b": "x"}
def a_date(*args): return datetime.date(2024, 1, 5)
def echo(*args): return list(args)
def kinds(*args, **kwargs): return [type(a).__name__ for a in args] + [len(kwargs)]
def raises(*args): raise ValueError("bad")

class Unprintable(Exception):
    def __str__(self): raise RuntimeError("no text")

def raises_unprintable(*args): raise Unprintable()

class NoText:
    def __str__(self): raise RuntimeError("nope")

def no_text(*args): return NoText()

def cyclic(*args):
    items = []
    items.append(items)
    return items

def deep(*args):
    value = []
    for _ in range(100000):
        value = [value]
    return value

kept = ["kept"]
def same(*args): return kept
)py";

class ApplyTest : public testing::Test {
 protected:
  // The namespace gets __builtins__ before the host code runs, so that the import and the built-in
  // names the code uses resolve; an ASSERT failure here stops the test before any apply call.
  void SetUp() override {
    namespace_ = PyRef::steal(PyDict_New());
    ASSERT_TRUE(namespace_);
    ASSERT_EQ(PyDict_SetItemString(namespace_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    // Py_file_input runs the text as a module body with the same dict for globals and locals, so
    // every def and class lands in namespace_.
    PyRef done = PyRef::steal(PyRun_String(kHostCode, Py_file_input, namespace_.get(), namespace_.get()));
    ASSERT_TRUE(done) << "host code failed";
    for (const char* name : {"three", "yes", "nothing", "a_list", "a_dict", "a_date", "echo", "kinds", "raises",
                             "raises_unprintable", "no_text", "cyclic", "deep", "same"}) {
      state_.apply_registry.callables[name] = host(name);
    }
    // An integer object rather than a function, so a registry hit can still fail the callable
    // check.
    state_.apply_registry.callables["five"] = PyRef::steal(PyLong_FromLong(5));
  }

  // PyDict_GetItemString returns a borrowed reference, or null with no exception set for a missing
  // key, hence borrow rather than steal.
  PyRef host(const char* name) { return PyRef::borrow(PyDict_GetItemString(namespace_.get(), name)); }

  // The EXPECT catches a builtin_apply that returns with the Python error indicator still set; the
  // clear keeps one such leak from failing the calls that follow.
  BuiltinResult apply(std::vector<RuntimeValue> args, std::vector<std::string> labels = {}) {
    auto result = builtin_apply(args, labels, state_);
    EXPECT_FALSE(PyErr_Occurred()) << "apply() left a Python exception set";
    PyErr_Clear();
    return result;
  }

  // Declared before state_, so it is destroyed after it: the registry's references go first, then
  // the dictionary.
  PyRef namespace_;
  ExecutionState state_;
};

RuntimeValue text(std::string s) { return RuntimeValue::text(std::move(s)); }
RuntimeValue num(double x) { return RuntimeValue::number(x); }

RuntimeValue list(std::vector<RuntimeValue> items) { return RuntimeValue(ValueVariant(ListValue{std::move(items)})); }

// A Python int comes back as a number, True as a boolean, None as null, a list as a list, a dict
// as a struct whose fields keep the dict's key order, and a date as a date.
TEST_F(ApplyTest, ResultsConvertBack) {
  StructValue fields;
  fields.fields.push_back({"a", num(1)});
  fields.fields.push_back({"b", text("x")});
  const struct {
    const char* name;
    RuntimeValue expected;
  } cases[] = {
      {"three", num(3)},
      {"yes", RuntimeValue::boolean(true)},
      {"nothing", RuntimeValue::null()},
      {"a_list", list({num(1), text("a")})},
      {"a_dict", RuntimeValue(ValueVariant(fields))},
      {"a_date", RuntimeValue::date(Date{738890})},
  };
  for (const auto& c : cases) {
    auto result = apply({text(c.name)});
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), c.expected) << c.name;
  }
}

// echo shows that integer -5 returns as number -5; kinds shows the Python type each runtime kind
// becomes, and its trailing 0 is len(kwargs), so no keyword arguments are passed.
TEST_F(ApplyTest, ArgumentsArriveInOrderAsPositionalObjects) {
  auto echoed = apply({text("echo"), RuntimeValue::integer(-5), num(2.5), text("a"), RuntimeValue::null()});
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed.value(), list({num(-5), num(2.5), text("a"), RuntimeValue::null()}));

  auto kinds = apply({text("kinds"), RuntimeValue::integer(1), num(1), text("1"), RuntimeValue::null(),
                      RuntimeValue::boolean(false)});
  ASSERT_TRUE(kinds.ok()) << kinds.error();
  EXPECT_EQ(kinds.value(), list({text("int"), text("float"), text("str"), text("NoneType"), text("bool"), num(0)}));

  // With only the name, the callable gets no arguments, so kinds returns just [0].
  auto none = apply({text("kinds")});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value(), list({num(0)}));
}

// Name lookup is exact, case-sensitive and untrimmed, and a number in the name slot is shown as
// its text. A Python exception reads as its type name, a colon and its str(), with a fixed
// placeholder when str() itself raises. Argument failures give the zero-based index counted after
// the name, plus the label at that index, or "argument" when the labels run out or the label is
// empty.
TEST_F(ApplyTest, FailuresGiveTheirTexts) {
  // A raw time value has no Python form, so passing one forces argument conversion to fail.
  RawTime raw;
  raw.value = 5;
  const RuntimeValue raw_time{ValueVariant(raw)};
  const std::string raw_text = "raw time (value=5, unit=Second) cannot be converted to a Python object";
  const struct {
    const char* name;
    std::vector<RuntimeValue> args;
    std::vector<std::string> labels;
    std::string message;
  } cases[] = {
      {"other_case", {text("THREE")}, {}, "Unknown apply function: THREE"},
      {"not_trimmed", {text(" three")}, {}, "Unknown apply function:  three"},
      {"number_name", {num(1)}, {}, "Unknown apply function: 1"},
      {"not_callable", {text("five")}, {}, "Resolved apply target is not callable: five"},
      {"raises", {text("raises"), num(1)}, {"x"}, "ValueError: bad"},
      {"exception_str_raises", {text("raises_unprintable")}, {}, "Unprintable: <exception str() failed>"},
      {"result_str_raises", {text("no_text")}, {}, "apply() result conversion failed: RuntimeError: nope"},
      {"raw_argument", {text("three"), raw_time}, {"t"},
       "apply() argument 0 (t) could not cross the Python boundary: " + raw_text},
      {"later_argument_without_label", {text("three"), num(1), raw_time}, {"x"},
       "apply() argument 1 (argument) could not cross the Python boundary: " + raw_text},
      {"empty_label", {text("three"), raw_time}, {""},
       "apply() argument 0 (argument) could not cross the Python boundary: " + raw_text},
  };
  for (const auto& c : cases) {
    auto result = apply(c.args, c.labels);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// A self-containing list and a list nested 100000 deep both fail while converting back; only the
// message prefix is checked because the inner text can vary, and rfind(prefix, 0) == 0 is a
// starts-with test.
TEST_F(ApplyTest, CyclicAndDeepResultsFailAsConversions) {
  for (const char* name : {"cyclic", "deep"}) {
    auto result = apply({text(name)});
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().rfind("apply() result conversion failed: ", 0), 0u) << result.error();
  }
}

// Over 100000 rounds of one successful and one raising call, the counts must end where they began;
// a reference kept per call would raise them by thousands.
TEST_F(ApplyTest, ManyCallsKeepReferenceCountsStable) {
  PyRef same = host("same");
  PyRef kept = host("kept");
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  ASSERT_TRUE(sys);
  auto allocated = [&]() {
    // sys.getallocatedblocks counts the memory blocks the interpreter currently holds.
    PyRef count = PyRef::steal(PyObject_CallMethod(sys.get(), "getallocatedblocks", nullptr));
    return PyLong_AsLongLong(count.get());
  };
  // Taken after the local PyRefs hold their own references, so only changes made by apply show up.
  const Py_ssize_t same_refs = Py_REFCNT(same.get());
  const Py_ssize_t kept_refs = Py_REFCNT(kept.get());
  const long long blocks = allocated();

  for (int i = 0; i < 100'000; ++i) {
    // same returns the shared kept list each time; the nested list argument also puts argument
    // conversion of lists through the loop.
    auto result = apply({text("same"), RuntimeValue::integer(i), text("row"), list({num(i)})});
    ASSERT_TRUE(result.ok()) << result.error();
    // The raising call checks that exception objects and their tracebacks do not pile up.
    auto raised = apply({text("raises"), num(i)});
    ASSERT_FALSE(raised.ok());
  }

  EXPECT_EQ(Py_REFCNT(same.get()), same_refs);
  EXPECT_EQ(Py_REFCNT(kept.get()), kept_refs);
  // Nothing per call stays allocated (a little slack for interpreter caches).
  EXPECT_LT(allocated() - blocks, 1000);
}

}  // namespace
}  // namespace tarnvel
