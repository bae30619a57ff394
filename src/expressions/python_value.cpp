#include "expressions/python_value.h"

#include <new>
#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"
#include "pyref/python_text.h"

namespace tarnvel {

namespace {

using FromPython = Result<RuntimeValue, PyRef>;

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The exception being raised, taken over (never null).
PyRef take_exception() {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    exception = PyErr_GetRaisedException();
  }
  return PyRef::steal(exception);
}

Err<PyRef> raised() { return make_error(take_exception()); }

Err<PyRef> raise_new(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return raised();
}

// ---- Python to values ----------------------------------------------------

// The UTF-8 text of a str; lone surrogates become U+FFFD, one per byte of
// their surrogate-passing encoding.
Result<std::string, PyRef> text_of_str(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data != nullptr) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  const PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) return raised();
  const PyRef cleaned =
      PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace"));
  if (!cleaned) return raised();
  data = PyUnicode_AsUTF8AndSize(cleaned.get(), &size);
  if (data == nullptr) return raised();
  return std::string(data, static_cast<size_t>(size));
}

[[gnu::noinline]] Result<std::string, PyRef> str_text(PyObject* object) {
  const PyRef str = PyRef::steal(PyObject_Str(object));
  if (!str) return raised();
  return text_of_str(str.get());
}

Result<int64_t, PyRef> int_attribute(PyObject* object, const char* name, int64_t lowest, int64_t highest) {
  const PyRef attribute = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!attribute) return raised();
  const long long value = PyLong_AsLongLong(attribute.get());
  if (value == -1 && PyErr_Occurred()) return raised();
  if (value < lowest || value > highest) {
    return raise_new(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<int64_t>(value);
}

constexpr int64_t kI32Min = INT32_MIN, kI32Max = INT32_MAX, kU32Max = UINT32_MAX;

struct ClockFields {
  int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

Result<ClockFields, PyRef> clock_fields(PyObject* object) {
  ClockFields c;
  TV_ASSIGN_OR_RETURN(c.hour, int_attribute(object, "hour", 0, kU32Max));
  TV_ASSIGN_OR_RETURN(c.minute, int_attribute(object, "minute", 0, kU32Max));
  TV_ASSIGN_OR_RETURN(c.second, int_attribute(object, "second", 0, kU32Max));
  TV_ASSIGN_OR_RETURN(c.microsecond, int_attribute(object, "microsecond", 0, kU32Max));
  return c;
}

std::optional<Time> time_of(const ClockFields& c) {
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  if (c.microsecond > 4'294'967) return std::nullopt;  // its nanoseconds would not fit 32 bits
  const auto nanos = static_cast<uint32_t>(c.microsecond * 1000);
  if (nanos >= 2 * kNanosPerSecond) return std::nullopt;
  if (nanos >= kNanosPerSecond && c.second != 59) return std::nullopt;  // only a leap second runs over
  return Time{static_cast<uint32_t>(c.hour * 3600 + c.minute * 60 + c.second), nanos};
}

Result<Date, PyRef> date_fields(PyObject* object, const char* invalid_message) {
  TV_ASSIGN_OR_RETURN(const int64_t year, int_attribute(object, "year", kI32Min, kI32Max));
  TV_ASSIGN_OR_RETURN(const int64_t month, int_attribute(object, "month", 0, kU32Max));
  TV_ASSIGN_OR_RETURN(const int64_t day, int_attribute(object, "day", 0, kU32Max));
  const std::optional<Date> date = calendar::make_date(year, month, day);
  if (!date) return raise_new(PyExc_ValueError, invalid_message);
  return *date;
}

// Reads a date, datetime or time object; nothing for any other object.
[[gnu::noinline]] Result<std::optional<RuntimeValue>, PyRef> temporal_from_python(PyObject* object) {
  const PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return raised();

  const PyRef datetime_type = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime_type) return raised();
  int is = PyObject_IsInstance(object, datetime_type.get());
  if (is < 0) return raised();
  if (is == 1) {
    // All fields are read before any is checked.
    TV_ASSIGN_OR_RETURN(const int64_t year, int_attribute(object, "year", kI32Min, kI32Max));
    TV_ASSIGN_OR_RETURN(const int64_t month, int_attribute(object, "month", 0, kU32Max));
    TV_ASSIGN_OR_RETURN(const int64_t day, int_attribute(object, "day", 0, kU32Max));
    TV_ASSIGN_OR_RETURN(const ClockFields clock, clock_fields(object));
    const std::optional<Date> date = calendar::make_date(year, month, day);
    if (!date) return raise_new(PyExc_ValueError, "invalid python datetime date component");
    const std::optional<Time> time = time_of(clock);
    if (!time) return raise_new(PyExc_ValueError, "invalid python datetime time component");
    return std::optional<RuntimeValue>(RuntimeValue::datetime(DateTime{*date, *time}));
  }

  const PyRef date_type = PyRef::steal(PyObject_GetAttrString(module.get(), "date"));
  if (!date_type) return raised();
  is = PyObject_IsInstance(object, date_type.get());
  if (is < 0) return raised();
  if (is == 1) {
    TV_ASSIGN_OR_RETURN(const Date date, date_fields(object, "invalid python date component"));
    return std::optional<RuntimeValue>(RuntimeValue::date(date));
  }

  const PyRef time_type = PyRef::steal(PyObject_GetAttrString(module.get(), "time"));
  if (!time_type) return raised();
  is = PyObject_IsInstance(object, time_type.get());
  if (is < 0) return raised();
  if (is == 1) {
    TV_ASSIGN_OR_RETURN(const ClockFields clock, clock_fields(object));
    const std::optional<Time> time = time_of(clock);
    if (!time) return raise_new(PyExc_ValueError, "invalid python time component");
    return std::optional<RuntimeValue>(RuntimeValue::time(*time));
  }
  return std::optional<RuntimeValue>();
}

// A Decimal value for an instance of decimal.Decimal, nothing otherwise.
[[gnu::noinline]] Result<std::optional<RuntimeValue>, PyRef> decimal_from_python(PyObject* object) {
  const PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
  if (!module) return raised();
  const PyRef decimal_type = PyRef::steal(PyObject_GetAttrString(module.get(), "Decimal"));
  if (!decimal_type) return raised();
  const int is = PyObject_IsInstance(object, decimal_type.get());
  if (is < 0) return raised();
  if (is == 0) return std::optional<RuntimeValue>();
  TV_ASSIGN_OR_RETURN(std::string text, str_text(object));
  return std::optional<RuntimeValue>(RuntimeValue::decimal(std::move(text)));
}

bool type_name_is(PyObject* name, const char* expected) {
  return name != nullptr && PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, expected) == 1;
}

// A bool, or a numpy bool recognised by its type's module and name (numpy is
// never imported). Any failure means "not a bool".
[[gnu::noinline]] std::optional<bool> bool_from_python(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  const PyRef module_name = PyRef::steal(PyType_GetModuleName(type));
  if (!module_name) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!type_name_is(module_name.get(), "numpy")) return std::nullopt;
  const PyRef type_name = PyRef::steal(PyType_GetName(type));
  if (!type_name) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!type_name_is(type_name.get(), "bool_") && !type_name_is(type_name.get(), "bool")) return std::nullopt;
  auto to_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
  if (to_bool == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const int truth = to_bool(object);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth != 0;
}

[[gnu::noinline]] std::optional<double> float_from_python(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

FromPython convert(PyObject* object);

FromPython convert_list(PyObject* list) {
  // Read by index while below both the first length and the current one: a
  // list changed by Python code run during the conversion is never read past
  // its end.
  const Py_ssize_t first_length = PyList_GET_SIZE(list);
  ListValue result;
  for (Py_ssize_t i = 0; i < first_length && i < PyList_GET_SIZE(list); ++i) {
    const PyRef item = PyRef::steal(PyList_GetItemRef(list, i));
    if (!item) return raised();
    TV_ASSIGN_OR_RETURN(RuntimeValue value, convert(item.get()));
    result.items.push_back(std::move(value));
  }
  return RuntimeValue(ValueVariant(std::in_place_index<11>, std::move(result)));
}

FromPython convert_tuple(PyObject* tuple) {
  const Py_ssize_t length = PyTuple_GET_SIZE(tuple);
  ListValue result;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    TV_ASSIGN_OR_RETURN(RuntimeValue value, convert(item.get()));
    result.items.push_back(std::move(value));
  }
  return RuntimeValue(ValueVariant(std::in_place_index<11>, std::move(result)));
}

FromPython convert_dict(PyObject* dict) {
  // Keys and values are held while Python code converts them; a dict that
  // changes meanwhile ends the conversion with the error Python's own dict
  // iteration would raise.
  const Py_ssize_t first_size = PyDict_Size(dict);
  StructValue result;
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
    if (++seen > first_size) return raise_new(PyExc_RuntimeError, "dictionary keys changed during iteration");
    const PyRef key = PyRef::borrow(borrowed_key);
    const PyRef item = PyRef::borrow(borrowed_value);
    std::string name;
    if (PyUnicode_Check(key.get())) {
      TV_ASSIGN_OR_RETURN(name, text_of_str(key.get()));
    } else {
      TV_ASSIGN_OR_RETURN(name, str_text(key.get()));
    }
    TV_ASSIGN_OR_RETURN(RuntimeValue value, convert(item.get()));
    if (PyDict_Size(dict) != first_size) {
      return raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    result.fields.push_back(StructField{std::move(name), std::move(value)});
  }
  if (seen != first_size) return raise_new(PyExc_RuntimeError, "dictionary keys changed during iteration");
  return RuntimeValue(ValueVariant(std::in_place_index<12>, std::move(result)));
}

FromPython convert_container(PyObject* object, FromPython (*convert_items)(PyObject*)) {
  // The interpreter's recursion guard bounds the nesting, so a cyclic or very
  // deep structure fails with RecursionError instead of exhausting the stack.
  if (Py_EnterRecursiveCall(" while converting a Python object")) return raised();
  FromPython result = convert_items(object);
  Py_LeaveRecursiveCall();
  return result;
}

FromPython convert(PyObject* object) {
  if (object == Py_None) return RuntimeValue::null();
  {
    TV_ASSIGN_OR_RETURN(std::optional<RuntimeValue> temporal, temporal_from_python(object));
    if (temporal) return std::move(*temporal);
  }
  {
    TV_ASSIGN_OR_RETURN(std::optional<RuntimeValue> decimal, decimal_from_python(object));
    if (decimal) return std::move(*decimal);
  }
  if (PyList_Check(object)) return convert_container(object, convert_list);
  if (PyTuple_Check(object)) return convert_container(object, convert_tuple);
  if (PyDict_Check(object)) return convert_container(object, convert_dict);
  if (const std::optional<bool> truth = bool_from_python(object)) return RuntimeValue::boolean(*truth);
  if (const std::optional<double> number = float_from_python(object)) return RuntimeValue::number(*number);
  TV_ASSIGN_OR_RETURN(std::string text, str_text(object));
  return RuntimeValue::text(std::move(text));
}

// ---- values to Python ----------------------------------------------------

Err<std::string> python_failure() { return fail(take_python_error_text()); }

Result<PyRef> constructor_of(const char* module_name, const char* attribute) {
  const PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  if (!module) return python_failure();
  PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), attribute));
  if (!type) return python_failure();
  return type;
}

Result<PyRef> call_result(PyObject* result) {
  if (result == nullptr) return python_failure();
  return PyRef::steal(result);
}

struct ClockParts {
  int hour, minute, second, microsecond;
};

ClockParts clock_parts(const Time& time) {
  return ClockParts{static_cast<int>(time.seconds / 3600), static_cast<int>(time.seconds / 60 % 60),
                    static_cast<int>(time.seconds % 60), static_cast<int>(time.nanos / 1000)};
}

Result<PyRef> to_python(const RuntimeValue& value, PyObject* datetime_module);

Result<PyRef> list_to_python(const ListValue& list, PyObject* datetime_module) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return python_failure();
  for (const RuntimeValue& item : list.items) {
    TV_ASSIGN_OR_RETURN(const PyRef converted, to_python(item, datetime_module));
    if (PyList_Append(out.get(), converted.get()) < 0) return python_failure();
  }
  return out;
}

Result<PyRef> struct_to_python(const StructValue& value, PyObject* datetime_module) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return python_failure();
  for (const StructField& field : value.fields) {
    const PyRef key = PyRef::steal(
        PyUnicode_DecodeUTF8(field.name.data(), static_cast<Py_ssize_t>(field.name.size()), nullptr));
    if (!key) return python_failure();
    TV_ASSIGN_OR_RETURN(const PyRef converted, to_python(field.value, datetime_module));
    if (PyDict_SetItem(out.get(), key.get(), converted.get()) < 0) return python_failure();
  }
  return out;
}

Result<PyRef> nested_to_python(const RuntimeValue& value, PyObject* datetime_module) {
  if (Py_EnterRecursiveCall(" while converting a value to a Python object")) return python_failure();
  Result<PyRef> result = value.kind() == ValueKind::List ? list_to_python(value.as_list(), datetime_module)
                                                          : struct_to_python(value.as_struct(), datetime_module);
  Py_LeaveRecursiveCall();
  return result;
}

Result<PyRef> to_python(const RuntimeValue& value, PyObject* datetime_module) {
  switch (value.kind()) {
    case ValueKind::Integer: return call_result(PyLong_FromLongLong(value.as_integer()));
    case ValueKind::Unsigned: return call_result(PyLong_FromUnsignedLongLong(value.as_unsigned()));
    case ValueKind::Number: return call_result(PyFloat_FromDouble(value.as_number()));
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "a Python object"));
    case ValueKind::Decimal: {
      TV_ASSIGN_OR_RETURN(const PyRef decimal_type, constructor_of("decimal", "Decimal"));
      const std::string& text = value.as_decimal();
      const PyRef argument =
          PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      if (!argument) return python_failure();
      return call_result(PyObject_CallOneArg(decimal_type.get(), argument.get()));
    }
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      return call_result(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case ValueKind::Bool: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Date: {
      const PyRef date_type = PyRef::steal(PyObject_GetAttrString(datetime_module, "date"));
      if (!date_type) return python_failure();
      const calendar::CivilDate c = calendar::civil_from_date(value.as_date());
      return call_result(PyObject_CallFunction(date_type.get(), "LII", static_cast<long long>(c.year), c.month, c.day));
    }
    case ValueKind::DateTime: {
      const PyRef datetime_type = PyRef::steal(PyObject_GetAttrString(datetime_module, "datetime"));
      if (!datetime_type) return python_failure();
      const DateTime dt = value.as_datetime();
      const calendar::CivilDate c = calendar::civil_from_date(dt.date);
      const ClockParts p = clock_parts(dt.time);
      return call_result(PyObject_CallFunction(datetime_type.get(), "LIIiiii", static_cast<long long>(c.year),
                                               c.month, c.day, p.hour, p.minute, p.second, p.microsecond));
    }
    case ValueKind::Time: {
      const PyRef time_type = PyRef::steal(PyObject_GetAttrString(datetime_module, "time"));
      if (!time_type) return python_failure();
      const ClockParts p = clock_parts(value.as_time());
      return call_result(PyObject_CallFunction(time_type.get(), "iiii", p.hour, p.minute, p.second, p.microsecond));
    }
    case ValueKind::List:
    case ValueKind::Struct: return nested_to_python(value, datetime_module);
    case ValueKind::Null: return PyRef::borrow(Py_None);
  }
  return PyRef::borrow(Py_None);
}

}  // namespace

Result<PyRef> value_to_python(const RuntimeValue& value) {
  try {
    const PyRef datetime_module = PyRef::steal(PyImport_ImportModule("datetime"));
    if (!datetime_module) return python_failure();
    return to_python(value, datetime_module.get());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return python_failure();
  }
}

Result<RuntimeValue, PyRef> value_from_python_or_exception(PyObject* object) {
  try {
    return convert(object);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return raised();
  }
}

Result<RuntimeValue> value_from_python(PyObject* object) {
  auto result = value_from_python_or_exception(object);
  if (!result.ok()) return fail(python_exception_text(result.error().get()));
  return std::move(result).value();
}

}  // namespace tarnvel
