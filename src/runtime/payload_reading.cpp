/*
 * Reads three keys of the execute_block payload dict and turns bad shapes into Python exceptions,
 * returning python_error_set so the exception stays pending for the caller. Every lookup goes
 * through dict_lookup, which owns the value it finds and treats a missing key as absent.
 * read_preparation_kind requires its key, while the apply registry and the catalog payload give
 * empty results when absent.
 */
#include "runtime/payload_reading.h"

#include "pyref/python_text.h"

namespace tarnvel {

// PyDict_GetItemStringRef returns -1 with an exception set, 0 when the key is missing, and 1 with
// a new reference, which PyRef::steal takes over.
PyResult<std::optional<PyRef>> dict_lookup(PyObject* dict, const char* key) {
  PyObject* found = nullptr;
  const int status = PyDict_GetItemStringRef(dict, key, &found);
  if (status < 0) return python_error_set();
  if (status == 0) return std::optional<PyRef>();
  return std::optional<PyRef>(PyRef::steal(found));
}

namespace {

void raise_value_error(const char* message) { PyErr_SetString(PyExc_ValueError, message); }

void raise_not_str(PyObject* object) {
  raise_with_message(PyExc_TypeError, "'" + type_qualname(object) + "' object is not an instance of 'str'");
}

// The interpreter-style conversion of a str to UTF-8 text, raising on failure.
PyResult<std::string> str_or_raise(PyObject* object) {
  // Subclasses of str pass the check; anything else raises TypeError naming the object's type.
  if (!PyUnicode_Check(object)) {
    raise_not_str(object);
    return python_error_set();
  }
  Py_ssize_t size = 0;
  // Encoding can fail, for example on a lone surrogate, leaving the exception set; the explicit
  // size keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return python_error_set();
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// The key is required and must be one of three exact, case-sensitive strings; a missing key or a
// value such as "Prepared_Set" raises ValueError.
PyResult<PreparationKind> read_preparation_kind(PyObject* payload) {
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> item, dict_lookup(payload, "preparation_kind"));
  if (!item) {
    raise_value_error("payload.preparation_kind is required");
    return python_error_set();
  }
  TV_ASSIGN_OR_RETURN(std::string text, str_or_raise(item->get()));
  if (text == "none") return PreparationKind::None;
  if (text == "prepared_set") return PreparationKind::PreparedSet;
  if (text == "prepared_merge") return PreparationKind::PreparedMerge;
  raise_with_message(PyExc_ValueError, "payload.preparation_kind is invalid: " + text);
  return python_error_set();
}

PyResult<ApplyRegistry> read_apply_registry(PyObject* payload) {
  ApplyRegistry registry;
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> item, dict_lookup(payload, "apply_registry"));
  if (!item) return registry;
  if (!PyDict_Check(item->get())) {
    raise_value_error("payload.apply_registry must be a dict");
    return python_error_set();
  }
  // Iterate over a snapshot of the items so that a key whose str conversion
  // runs code cannot invalidate the iteration.
  PyRef items = PyRef::steal(PyDict_Items(item->get()));
  if (!items) return python_error_set();
  // Each item is a (key, value) tuple kept alive by the items list; key and value are taken from
  // it with PyRef::borrow.
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyRef key = PyRef::borrow(PyTuple_GET_ITEM(pair, 0));
    PyRef value = PyRef::borrow(PyTuple_GET_ITEM(pair, 1));
    TV_ASSIGN_OR_RETURN(std::string name, str_or_raise(key.get()));
    // A non-str key stops the read with TypeError; a later entry whose key text repeats an earlier
    // one replaces it.
    registry.callables.insert_or_assign(std::move(name), std::move(value));
  }
  return registry;
}

PyResult<CatalogObjects> split_catalog_payload(PyObject* payload) {
  CatalogObjects objects;
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> catalog, dict_lookup(payload, "format_catalog_payload"));
  if (!catalog) return objects;
  if (!PyDict_Check(catalog->get())) {
    raise_value_error("payload.format_catalog_payload must be a dict");
    return python_error_set();
  }
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> informats, dict_lookup(catalog->get(), "informats"));
  // informats is kept as found, with no type check; a missing key leaves it null.
  if (informats) objects.informats = std::move(*informats);
  // "formats" is looked up once per group, as the host may rely on.
  for (auto [group, slot] : {std::pair{"numeric", &objects.numeric}, std::pair{"character", &objects.character}}) {
    TV_ASSIGN_OR_RETURN(std::optional<PyRef> formats, dict_lookup(catalog->get(), "formats"));
    if (!formats) continue;
    // A formats value that is not a dict raises on the first group, so neither group is filled.
    if (!PyDict_Check(formats->get())) {
      raise_value_error("payload.format_catalog_payload.formats must be a dict");
      return python_error_set();
    }
    TV_ASSIGN_OR_RETURN(std::optional<PyRef> member, dict_lookup(formats->get(), group));
    if (member) *slot = std::move(*member);
  }
  return objects;
}

}  // namespace tarnvel
