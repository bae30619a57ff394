/*
 * Reads the host's output handoff plan into one OutputCollector per output target.
 * read_output_handoff_plan calls read_target_collector for each target. That function finds the
 * plan under kHandoffPlanKey with read_mapping_value, then uses read_target_entry to fetch the
 * target's entry from three per-target mappings: projected column names, a rename dict and a
 * type-expectation dict. Every name must be a Python str, and a wrong type fails with a
 * Python-style TypeError text prefixed by what was being read. A missing plan, mapping or entry is
 * not an error; it only leaves that part of the collector empty.
 */
#include "output/handoff_plan.h"

#include <unordered_set>
#include <utility>

#include "pyref/python_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// Top-level key of the execution plan. The three keys below are looked up inside the value found
// here, and each maps target names to that target's entry.
constexpr const char* kHandoffPlanKey = "output_handoff_plan";
constexpr const char* kProjectedColumnsKey = "projected_columns_by_target";
constexpr const char* kRenameMapKey = "rename_map_by_target";
constexpr const char* kTypeExpectationsKey = "type_expectations_by_target";

std::string type_error(PyObject* object, const char* expected) {
  return "TypeError: '" + type_qualname(object) + "' object is not an instance of '" + expected + "'";
}

// repr() of a key, for a message; empty when repr() itself fails.
std::string repr_text(PyObject* object) {
  // A failed repr() is turned into error text here instead of being returned, so the caller only
  // ever sees an empty string for it.
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  Result<std::string> text = repr ? py_str_to_utf8(repr.get()) : fail(take_python_error_text());
  return text.ok() ? std::move(text).value() : std::string();
}

// A plan may hold many names, and "'int' object is not an instance of
// 'str'" alone does not say which one is wrong: a value that is not a str
// is named by its place ("item 1", "key 1", "entry 'total'"), which
// `place` gives only then. A str that cannot be read as UTF-8 keeps its own
// error.
template <typename Place>
Result<std::string> plan_text(PyObject* value, Place&& place) {
  // Only the non-str path calls `place`, so repr() of a dict key runs only when a message actually
  // needs it.
  if (PyUnicode_Check(value)) return py_str_to_utf8(value);
  const std::string where = place();
  const std::string wrong = "'" + type_qualname(value) + "' object is not an instance of 'str'";
  return fail("TypeError: " + (where.empty() ? wrong : where + ": " + wrong));
}

std::string keyed_place(const char* what, PyObject* key) {
  const std::string shown = repr_text(key);
  // When repr() fails the place is dropped and the message names only the wrong type.
  return shown.empty() ? std::string() : std::string(what) + " " + shown;
}

// The projected column names; the error is the Python-style error text.
Result<std::vector<std::string>> read_name_sequence(PyObject* value) {
  // A str is a sequence of characters, never a list of names.
  if (PyUnicode_Check(value)) return fail("TypeError: a 'str' is not accepted as a sequence of column names");
  if (!PySequence_Check(value)) return fail(type_error(value, "Sequence"));
  const Py_ssize_t size = PySequence_Size(value);
  // PySequence_Size reports failure as -1 with an exception set, for example when a custom __len__
  // raises.
  if (size < 0) return fail(take_python_error_text());
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return fail(take_python_error_text());
    // Positions count from 0, so in ['a', 1] the 1 is reported as "item 1".
    TV_ASSIGN_OR_RETURN(std::string name, plan_text(item.get(), [i] { return "item " + std::to_string(i); }));
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::vector<std::pair<std::string, std::string>>> read_str_dict(PyObject* value) {
  if (!PyDict_Check(value)) return fail(type_error(value, "dict"));
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(value)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // Both key and value must be str. A bad value is reported by its key: {'total': 3} gives "entry
  // 'total': 'int' object is not an instance of 'str'".
  while (PyDict_Next(value, &position, &key, &item)) {
    PyRef key_ref = PyRef::borrow(key);
    PyRef item_ref = PyRef::borrow(item);
    TV_ASSIGN_OR_RETURN(std::string key_text,
                        plan_text(key_ref.get(), [&] { return keyed_place("key", key_ref.get()); }));
    TV_ASSIGN_OR_RETURN(std::string item_text,
                        plan_text(item_ref.get(), [&] { return keyed_place("entry", key_ref.get()); }));
    entries.emplace_back(std::move(key_text), std::move(item_text));
  }
  return entries;
}

// Only the shared registry is set; no columns, renames or type expectations.
OutputCollector empty_collector(const std::shared_ptr<ExecutionRegistry>& registry) {
  OutputCollector collector;
  collector.registry = registry;
  return collector;
}

Result<OutputCollector> read_target_collector(PyObject* execution_plan, const std::string& target,
                                              const std::shared_ptr<ExecutionRegistry>& registry) {
  // No plan at all, or a plan without the handoff key, gives a collector with no projection,
  // renames or type expectations.
  if (execution_plan == nullptr) return empty_collector(registry);
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> plan, read_mapping_value(execution_plan, kHandoffPlanKey));
  if (!plan) return empty_collector(registry);

  std::vector<std::string> projected;
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> projected_entry, read_target_entry(plan->get(), kProjectedColumnsKey, target));
  if (projected_entry) {
    auto names = read_name_sequence(projected_entry->get());
    // The target name goes into the message so that, with several targets, an error says which one
    // failed. The two dict reads below do the same.
    if (!names.ok()) return fail("failed to deserialize projected columns for '" + target + "': " + names.error());
    projected = std::move(names).value();
  }

  std::vector<std::pair<std::string, std::string>> renames;
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> rename_entry, read_target_entry(plan->get(), kRenameMapKey, target));
  if (rename_entry) {
    auto entries = read_str_dict(rename_entry->get());
    if (!entries.ok()) return fail("failed to deserialize rename map for '" + target + "': " + entries.error());
    renames = std::move(entries).value();
  }

  std::vector<std::pair<std::string, std::string>> type_texts;
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> types_entry, read_target_entry(plan->get(), kTypeExpectationsKey, target));
  if (types_entry) {
    auto entries = read_str_dict(types_entry->get());
    if (!entries.ok()) return fail("failed to deserialize type expectations for '" + target + "': " + entries.error());
    type_texts = std::move(entries).value();
  }

  OutputCollector collector = empty_collector(registry);
  // With nothing to apply, the collector returns before any lookup tables are built, keeping
  // columns_fixed at the collector's default.
  if (projected.empty() && renames.empty() && type_texts.empty()) return collector;

  // A name projected twice is one column, at its first place: the table
  // then never holds a column twice or a cell list fed twice per row.
  std::unordered_set<std::string> seen;
  for (std::string& name : projected) {
    if (!seen.insert(name).second) continue;
    collector.column_cells.emplace(name, OutputColumn{});
    // emplace keeps the first name for a folded key. With "Total" and "total" both projected, both
    // stay columns, but the case-insensitive lookup of "total" resolves to "Total".
    collector.column_keys_folded.emplace(unicode::ascii_lower(name), name);
    collector.column_order.push_back(std::move(name));
  }
  // Each rename entry maps a source name to an output name. The lookup is keyed by the output name
  // folded to ASCII lower case, and insert_or_assign lets a later dict entry whose output folds
  // the same replace an earlier one.
  for (auto& [source_name, output_name] : renames) {
    collector.source_names_by_output.insert_or_assign(unicode::ascii_lower(output_name), std::move(source_name));
  }
  for (auto& [column, text] : type_texts) collector.type_expectations.emplace(std::move(column), std::move(text));
  // Only a non-empty projection fixes the column set; renames or type expectations alone leave it
  // open.
  collector.columns_fixed = !collector.column_order.empty();
  return collector;
}

}  // namespace

Result<std::optional<PyRef>> read_mapping_value(PyObject* object, const std::string& key) {
  PyRef key_object = make_py_str(key);
  if (!key_object) return fail("failed to read '" + key + "' from mapping: " + take_python_error_text());
  // A dict is read directly, so a stored None comes back as a present value. The `get` path below
  // treats a None result as absent.
  if (PyDict_Check(object)) {
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(object, key_object.get(), &value);
    if (found < 0) return fail("failed to read '" + key + "' from mapping: " + take_python_error_text());
    if (found == 0) return std::optional<PyRef>();
    return std::optional<PyRef>(PyRef::steal(value));
  }
  // Any object with a `get` attribute is used as a mapping, and an exception raised inside `get`
  // is an error, not absence.
  PyRef get = PyRef::steal(PyObject_GetAttrString(object, "get"));
  if (get) {
    PyRef value = PyRef::steal(PyObject_CallOneArg(get.get(), key_object.get()));
    if (!value) return fail("failed to read '" + key + "' from mapping: " + take_python_error_text());
    if (value.get() == Py_None) return std::optional<PyRef>();
    return std::optional<PyRef>(std::move(value));
  }
  // This clears whatever error the `get` lookup raised, not only AttributeError, before falling
  // back.
  PyErr_Clear();  // no usable `get`: fall back to attributes
  PyRef value = PyRef::steal(PyObject_GetAttr(object, key_object.get()));
  if (!value) {
    // Only a missing attribute counts as absence. Other errors, such as one raised by a property,
    // are returned as text.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return std::optional<PyRef>();
    }
    return fail("failed to read attribute '" + key + "': " + take_python_error_text());
  }
  return std::optional<PyRef>(std::move(value));
}

Result<std::optional<PyRef>> read_target_entry(PyObject* plan, const std::string& key, const std::string& target) {
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> mapping, read_mapping_value(plan, key));
  if (!mapping) return std::optional<PyRef>();
  auto entry_error = [&]() { return fail("failed to read '" + key + "[" + target + "]': " + take_python_error_text()); };
  PyRef target_object = make_py_str(target);
  if (!target_object) return entry_error();
  if (PyDict_Check(mapping->get())) {
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(mapping->get(), target_object.get(), &value);
    if (found < 0) return entry_error();
    if (found == 0) return std::optional<PyRef>();
    return std::optional<PyRef>(PyRef::steal(value));
  }
  // Unlike read_mapping_value, there is no attribute fallback: a per-target mapping without `get`
  // is an error.
  PyRef get = PyRef::steal(PyObject_GetAttrString(mapping->get(), "get"));
  if (!get) return entry_error();
  PyRef value = PyRef::steal(PyObject_CallOneArg(get.get(), target_object.get()));
  if (!value) return entry_error();
  if (value.get() == Py_None) return std::optional<PyRef>();
  return std::optional<PyRef>(std::move(value));
}

Result<OutputCollectors> read_output_handoff_plan(PyObject* execution_plan,
                                                    const std::vector<std::string>& output_targets,
                                                    const std::shared_ptr<ExecutionRegistry>& registry) {
  OutputCollectors collectors;
  for (const std::string& target : output_targets) {
    // Each target reads the plan afresh, so a plan with three keys is looked up three times per
    // target.
    TV_ASSIGN_OR_RETURN(OutputCollector collector, read_target_collector(execution_plan, target, registry));
    // A target listed twice yields a single collector, read again from the same plan.
    collectors.insert_or_assign(target, std::move(collector));
  }
  return collectors;
}

}  // namespace tarnvel
