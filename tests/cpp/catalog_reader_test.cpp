/*
 * Tests read_format_catalog and read_informat_catalog, which turn Python dict payloads into C++
 * format and informat catalogs. Each test runs Python source in a running interpreter to bind
 * `catalog`, passes that object to a reader, and checks either the entries produced or the
 * exception the reader leaves set. A failure is compared as "{Type}: {text}", taken from the
 * pending exception and cleared. The cases cover an absent group, wrongly shaped groups and
 * entries, unconvertible names, keys, labels and numbers, and dicts mutated by conversion hooks
 * while being read. They also check key conversion by Python type, that entries keep the order
 * they were inserted in, and that reading leaves reference counts unchanged.
 */
#include "expressions/catalog_reader.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"
#include "pyref/py_ref.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

// Runs Python source that binds `catalog` and returns that object.
PyRef python_catalog(const char* source) {
  // A fresh dict acts as both globals and locals, and "__builtins__" is set so the source can
  // import modules and define classes.
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef result = PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  // PyRun_String returns null when the source raises. The failure is recorded, and an empty PyRef
  // is returned, which the callers' ASSERT_TRUE(catalog) stops on.
  if (!result) {
    ADD_FAILURE() << "python setup failed: " << take_python_error_text();
    return PyRef();
  }
  // PyDict_GetItemString returns a reference owned by the dict, or null if the source never bound
  // `catalog`, so the result is wrapped with borrow rather than steal.
  return PyRef::borrow(PyDict_GetItemString(globals.get(), "catalog"));
}

// The raised exception as "{Type}: {text}"; clears it.
std::string raised() {
  // A reader that returns no catalog must have left an exception set; this fails the test if it
  // did not.
  EXPECT_TRUE(PyErr_Occurred());
  return take_python_error_text();
}

// A null group is treated as absent: both readers succeed with empty catalogs and raise nothing.
TEST(CatalogReader, AbsentGroupsAreEmpty) {
  const auto formats = read_format_catalog(nullptr);
  ASSERT_TRUE(formats.has_value());
  EXPECT_TRUE(formats->formats.empty());
  const auto informats = read_informat_catalog(nullptr);
  ASSERT_TRUE(informats.has_value());
  EXPECT_TRUE(informats->informats.empty());
  EXPECT_FALSE(PyErr_Occurred());
}

struct ShapeCase {
  const char* label;
  bool informat;
  const char* source;  // binds `catalog`
  const char* error;   // "{Type}: {text}"
};

std::ostream& operator<<(std::ostream& out, const ShapeCase& c) { return out << c.label; }

class CatalogShape : public ::testing::TestWithParam<ShapeCase> {};

// The flag picks which reader runs. Either way it must fail and leave exactly the expected
// exception.
TEST_P(CatalogShape, Refused) {
  const ShapeCase& c = GetParam();
  PyRef catalog = python_catalog(c.source);
  ASSERT_TRUE(catalog);
  const bool ok = c.informat ? read_informat_catalog(catalog.get()).has_value()
                             : read_format_catalog(catalog.get()).has_value();
  ASSERT_FALSE(ok);
  EXPECT_EQ(raised(), c.error);
}

// "name checked before entries" shows the bad name 2.5 is reported before its None entries. "label
// of a key that cannot be shown" shows the error drops the "format ..., entry ..." prefix when the
// key's repr raises. "key checked before label" shows a key that fails date conversion is reported
// before its non-text label.
INSTANTIATE_TEST_SUITE_P(
    Formats, CatalogShape,
    ::testing::Values(
        ShapeCase{"none group", false, "catalog = None", "ValueError: format catalog group must be a dict"},
        ShapeCase{"list group", false, "catalog = [('sex', {})]", "ValueError: format catalog group must be a dict"},
        ShapeCase{"none entries", false, "catalog = {'sex': None}", "ValueError: format catalog entries must be a dict"},
        ShapeCase{"list entries", false, "catalog = {'sex': [(1, 'male')]}",
                  "ValueError: format catalog entries must be a dict"},
        ShapeCase{"int name", false, "catalog = {1: {}}", "TypeError: 'int' object is not an instance of 'str'"},
        ShapeCase{"name checked before entries", false, "catalog = {'ok': {}, 2.5: None}",
                  "TypeError: 'float' object is not an instance of 'str'"},
        ShapeCase{"int label", false, "catalog = {'sex': {1: 'male', 2: 2}}",
                  "TypeError: format 'sex', entry 2: 'int' object is not an instance of 'str'"},
        ShapeCase{"none label", false, "catalog = {'sex': {1: None}}",
                  "TypeError: format 'sex', entry 1: 'NoneType' object is not an instance of 'str'"},
        ShapeCase{"label of a key that cannot be shown", false,
                  "class K:\n    def __str__(self): return 'k'\n    def __repr__(self): raise KeyError('r')\n"
                  "catalog = {'sex': {K(): 2}}",
                  "TypeError: 'int' object is not an instance of 'str'"},
        ShapeCase{"key conversion raises", false,
                  "class Bad:\n    def __str__(self): raise ZeroDivisionError('no text')\n"
                  "catalog = {'sex': {Bad(): 'x'}}",
                  "ZeroDivisionError: no text"},
        ShapeCase{"key checked before label", false,
                  "import datetime\n"
                  "class Odd(datetime.date):\n    month = 13\n"
                  "catalog = {'d': {Odd(2024, 1, 1): 5}}",
                  "ValueError: invalid python date component"}));

// Informat values must convert to a real number; exceptions raised inside a value's own conversion
// hook propagate unchanged.
INSTANTIATE_TEST_SUITE_P(
    Informats, CatalogShape,
    ::testing::Values(
        ShapeCase{"none group", true, "catalog = None", "ValueError: informat catalog group must be a dict"},
        ShapeCase{"tuple group", true, "catalog = ()", "ValueError: informat catalog group must be a dict"},
        ShapeCase{"int entries", true, "catalog = {'yn': 1}", "ValueError: informat catalog entries must be a dict"},
        ShapeCase{"bytes name", true, "catalog = {b'yn': {}}", "TypeError: 'bytes' object is not an instance of 'str'"},
        ShapeCase{"str value", true, "catalog = {'yn': {'Y': '1'}}",
                  "TypeError: informat 'yn', entry 'Y': must be real number, not str"},
        ShapeCase{"none value", true, "catalog = {'yn': {'N': 0, 'Y': None}}",
                  "TypeError: informat 'yn', entry 'Y': must be real number, not NoneType"},
        ShapeCase{"value conversion raises", true,
                  "class Bad:\n    def __float__(self): raise KeyError('k')\n"
                  "catalog = {'yn': {'Y': Bad()}}",
                  "KeyError: 'k'"}));

// Each case mutates the group or entries dict from inside a key's __str__ or a value's __float__
// while the reader is iterating. The reader must notice and raise RuntimeError naming the catalog
// kind, instead of reading on over a changed dict.
INSTANTIATE_TEST_SUITE_P(
    Mutation, CatalogShape,
    ::testing::Values(
        ShapeCase{"group grows while a key converts", false,
                  "class K:\n    def __str__(self):\n        catalog['late'] = {}\n        return 'k'\n"
                  "catalog = {'a': {K(): 'x'}, 'b': {}}",
                  "RuntimeError: format catalog changed during reading"},
        ShapeCase{"group loses its next name", false,
                  "class K:\n    def __str__(self):\n        catalog.pop('b', None)\n        return 'k'\n"
                  "catalog = {'a': {K(): 'x'}, 'b': {1: 'y'}}",
                  "RuntimeError: format catalog changed during reading"},
        ShapeCase{"entries replaced while a key converts", false,
                  "class K:\n    def __str__(self):\n        entries[2] = 'other'\n        return 'k'\n"
                  "entries = {K(): 'x', 2: 'y'}\ncatalog = {'a': entries}",
                  "RuntimeError: format catalog changed during reading"},
        ShapeCase{"entries cleared while a number converts", true,
                  "class N:\n    def __float__(self):\n        entries.clear()\n        return 1.0\n"
                  "entries = {'a': N(), 'b': 2}\ncatalog = {'yn': entries}",
                  "RuntimeError: informat catalog changed during reading"}));

// Keys are converted by Python type: 3 becomes a number, None becomes null, True becomes a
// boolean, a date becomes a date, and Decimal('2.50') keeps its text with the trailing zero.
// Entries come out in dict insertion order.
TEST(CatalogReader, KeysBecomeValuesInPayloadOrder) {
  PyRef catalog = python_catalog(
      "import datetime, decimal\n"
      "catalog = {'f': {3: 'c', 'a': 'text', None: 'missing', 1.5: 'float', True: 'bool',\n"
      "                 datetime.date(2024, 1, 15): 'date', decimal.Decimal('2.50'): 'dec'},\n"
      "           ' Sex. ': {}}\n");
  ASSERT_TRUE(catalog);
  const auto read = read_format_catalog(catalog.get());
  ASSERT_TRUE(read.has_value()) << take_python_error_text();
  ASSERT_EQ(read->formats.size(), 2u);
  // Names are kept as spelled.
  EXPECT_TRUE(read->formats.count(" Sex. "));
  const std::vector<FormatEntry>& entries = read->formats.at("f");
  const std::vector<RuntimeValue> expected_keys{
      RuntimeValue::number(3), RuntimeValue::text("a"), RuntimeValue::null(), RuntimeValue::number(1.5),
      RuntimeValue::boolean(true), RuntimeValue::date(*calendar::make_date(2024, 1, 15)),
      RuntimeValue::decimal("2.50")};
  ASSERT_EQ(entries.size(), expected_keys.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The values are compared by their debug text, so the kind of each value is checked as well as
    // its content.
    EXPECT_EQ(value_debug_text(entries[i].key), value_debug_text(expected_keys[i])) << i;
  }
  EXPECT_EQ(entries[0].label, "c");
  EXPECT_EQ(entries[6].label, "dec");
}

// Dict subclasses are accepted at both levels. An int, float, bool, Decimal or __index__ object
// each becomes a double; True gives 1.0 and Idx() gives 7.0.
TEST(CatalogReader, InformatNumbers) {
  PyRef catalog = python_catalog(
      "import decimal\n"
      "class Idx:\n    def __index__(self): return 7\n"
      "class Sub(dict): pass\n"
      "catalog = Sub(yn=Sub({'Y': 1, 'N': 0.5, 'T': True, 'D': decimal.Decimal('2.25'), 'I': Idx()}))\n");
  ASSERT_TRUE(catalog);
  const auto read = read_informat_catalog(catalog.get());
  ASSERT_TRUE(read.has_value()) << take_python_error_text();
  const std::vector<InformatEntry>& entries = read->informats.at("yn");
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<double> numbers{1.0, 0.5, 1.0, 2.25, 7.0};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].number, numbers[i]) << i;
  }
  EXPECT_EQ(entries[0].key, RuntimeValue::text("Y"));
}

// A lone surrogate cannot be encoded to UTF-8. Only the exception type prefix is checked, since
// rfind from position 0 returns 0 only for a prefix match.
TEST(CatalogReader, NameThatEncodesBadlyRaises) {
  PyRef catalog = python_catalog("catalog = {'\\ud800': {}}");
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(read_format_catalog(catalog.get()).has_value());
  EXPECT_EQ(raised().rfind("UnicodeEncodeError: ", 0), 0u);
}

// The dict's counts are taken before reading; they must be the same afterwards, so the reader
// keeps no reference to the group or its entries dict.
TEST(CatalogReader, ReadingDoesNotHoldOnToThePayload) {
  PyRef catalog = python_catalog("catalog = {'f': {1: 'one'}}");
  ASSERT_TRUE(catalog);
  PyObject* entries = PyDict_GetItemString(catalog.get(), "f");
  const Py_ssize_t group_refs = Py_REFCNT(catalog.get());
  const Py_ssize_t entries_refs = Py_REFCNT(entries);
  ASSERT_TRUE(read_format_catalog(catalog.get()).has_value());
  EXPECT_EQ(Py_REFCNT(catalog.get()), group_refs);
  EXPECT_EQ(Py_REFCNT(entries), entries_refs);
}

}  // namespace
}  // namespace tarnvel
