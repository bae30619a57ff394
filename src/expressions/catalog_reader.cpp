#include "expressions/catalog_reader.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "expressions/python_value.h"
#include "pyref/py_ref.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

using DictItems = std::vector<std::pair<PyRef, PyRef>>;

// Strong references to a dict's items in iteration order. Taking them runs
// no Python code; the conversions that follow may, and that code may change
// the dict, so the reading works on these references and checks afterwards
// that the dict still holds them.
DictItems snapshot_items(PyObject* dict) {
  DictItems items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  return items;
}

bool still_holds(PyObject* dict, const DictItems& items) {
  if (PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(items.size())) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  size_t index = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (index >= items.size() || items[index].first.get() != key || items[index].second.get() != value) {
      return false;
    }
    ++index;
  }
  return index == items.size();
}

struct CatalogTexts {
  const char* group_not_dict;
  const char* entries_not_dict;
  const char* changed;
  const char* entry_kind;  // names the format or informat of an entry that cannot be read
};

constexpr CatalogTexts kFormatTexts{"format catalog group must be a dict", "format catalog entries must be a dict",
                                    "format catalog changed during reading", "format"};
constexpr CatalogTexts kInformatTexts{"informat catalog group must be a dict",
                                      "informat catalog entries must be a dict",
                                      "informat catalog changed during reading", "informat"};

// A catalog can hold many entries, and the TypeError of a label or number
// of the wrong type ("'int' object is not an instance of 'str'") does not
// say which one is wrong. This puts the entry in front of the message:
// "format 'sex', entry 1: ...". Only a plain TypeError is rewritten; any
// other exception, or one whose names cannot be shown, stays as raised.
void name_the_entry(const char* entry_kind, PyObject* name, PyObject* key) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(raised));
  PyRef name_text = text ? PyRef::steal(PyObject_Repr(name)) : PyRef();
  PyRef key_text = name_text ? PyRef::steal(PyObject_Repr(key)) : PyRef();
  if (!key_text) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return;
  }
  PyErr_Format(PyExc_TypeError, "%s %U, entry %U: %U", entry_kind, name_text.get(), key_text.get(), text.get());
  Py_DECREF(raised);
}

// A str as UTF-8; anything else raises the TypeError of a text conversion.
bool read_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    std::string message(1, '\'');
    message += type_qualname(object);
    message += "' object is not an instance of 'str'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool read_key(PyObject* object, RuntimeValue& out) {
  Result<RuntimeValue, PyRef> key = value_from_python_or_exception(object);
  if (!key.ok()) {
    PyErr_SetRaisedException(std::move(key).error().release());
    return false;
  }
  out = std::move(key).value();
  return true;
}

bool read_label(PyObject* object, std::string& out) { return read_text(object, out); }

bool read_number(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}

template <typename Entry, typename ReadPayload>
bool read_entries(PyObject* name, PyObject* entries_dict, const CatalogTexts& texts, ReadPayload read_payload,
                  std::vector<Entry>& out) {
  if (!PyDict_Check(entries_dict)) {
    PyErr_SetString(PyExc_ValueError, texts.entries_not_dict);
    return false;
  }
  const DictItems items = snapshot_items(entries_dict);
  out.reserve(items.size());
  for (const auto& [key, payload] : items) {
    Entry entry;
    if (!read_key(key.get(), entry.key)) return false;
    if (!read_payload(payload.get(), entry)) {
      name_the_entry(texts.entry_kind, name, key.get());
      return false;
    }
    out.push_back(std::move(entry));
  }
  if (!still_holds(entries_dict, items)) {
    PyErr_SetString(PyExc_RuntimeError, texts.changed);
    return false;
  }
  return true;
}

template <typename Entry, typename ReadPayload>
bool read_group(PyObject* group, const CatalogTexts& texts, ReadPayload read_payload,
                std::unordered_map<std::string, std::vector<Entry>>& out) {
  if (group == nullptr) return true;
  if (!PyDict_Check(group)) {
    PyErr_SetString(PyExc_ValueError, texts.group_not_dict);
    return false;
  }
  const DictItems items = snapshot_items(group);
  for (const auto& [name_object, entries_object] : items) {
    std::string name;
    if (!read_text(name_object.get(), name)) return false;
    std::vector<Entry> entries;
    if (!read_entries(name_object.get(), entries_object.get(), texts, read_payload, entries)) return false;
    out.insert_or_assign(std::move(name), std::move(entries));
  }
  if (!still_holds(group, items)) {
    PyErr_SetString(PyExc_RuntimeError, texts.changed);
    return false;
  }
  return true;
}

}  // namespace

std::optional<FormatCatalog> read_format_catalog(PyObject* group_or_null) {
  try {
    FormatCatalog catalog;
    const auto read_payload = [](PyObject* label, FormatEntry& entry) { return read_label(label, entry.label); };
    if (!read_group<FormatEntry>(group_or_null, kFormatTexts, read_payload, catalog.formats)) return std::nullopt;
    return catalog;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

std::optional<InformatCatalog> read_informat_catalog(PyObject* informats_or_null) {
  try {
    InformatCatalog catalog;
    const auto read_payload = [](PyObject* number, InformatEntry& entry) { return read_number(number, entry.number); };
    if (!read_group<InformatEntry>(informats_or_null, kInformatTexts, read_payload, catalog.informats)) {
      return std::nullopt;
    }
    return catalog;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

}  // namespace tarnvel
