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

// The object `types` keeps in `member`, or what `look_up` gives (a new
// reference, null with an exception set on failure), held by `held` and kept
// in `types` when there is one. Borrowed: valid while `held` or `types` is.
template <typename LookUp>
PyObject* kept(PythonTypes* types, PyRef PythonTypes::* member, PyRef& held, LookUp look_up) {
  if (types != nullptr && (types->*member)) return (types->*member).get();
  held = PyRef::steal(look_up());
  if (held && types != nullptr) types->*member = held;
  return held.get();
}

PyObject* datetime_module(PythonTypes* types, PyRef& held) {
  return kept(types, &PythonTypes::datetime_module, held, [] { return PyImport_ImportModule("datetime"); });
}

PyObject* datetime_attribute(PythonTypes* types, PyRef PythonTypes::* member, PyObject* module, const char* name,
                             PyRef& held) {
  return kept(types, member, held, [&] { return PyObject_GetAttrString(module, name); });
}

PyObject* decimal_type(PythonTypes* types, PyRef& held) {
  return kept(types, &PythonTypes::decimal_type, held, [] {
    const PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
    return module ? PyObject_GetAttrString(module.get(), "Decimal") : nullptr;
  });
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
[[gnu::noinline]] Result<std::optional<RuntimeValue>, PyRef> temporal_from_python(PyObject* object,
                                                                                PythonTypes* types) {
  PyRef module_held;
  PyObject* const module = datetime_module(types, module_held);
  if (module == nullptr) return raised();

  PyRef datetime_held;
  PyObject* const datetime_type =
      datetime_attribute(types, &PythonTypes::datetime_type, module, "datetime", datetime_held);
  if (datetime_type == nullptr) return raised();
  int is = PyObject_IsInstance(object, datetime_type);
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

  PyRef date_held;
  PyObject* const date_type = datetime_attribute(types, &PythonTypes::date_type, module, "date", date_held);
  if (date_type == nullptr) return raised();
  is = PyObject_IsInstance(object, date_type);
  if (is < 0) return raised();
  if (is == 1) {
    TV_ASSIGN_OR_RETURN(const Date date, date_fields(object, "invalid python date component"));
    return std::optional<RuntimeValue>(RuntimeValue::date(date));
  }

  PyRef time_held;
  PyObject* const time_type = datetime_attribute(types, &PythonTypes::time_type, module, "time", time_held);
  if (time_type == nullptr) return raised();
  is = PyObject_IsInstance(object, time_type);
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
[[gnu::noinline]] Result<std::optional<RuntimeValue>, PyRef> decimal_from_python(PyObject* object,
                                                                               PythonTypes* types) {
  PyRef held;
  PyObject* const type = decimal_type(types, held);
  if (type == nullptr) return raised();
  const int is = PyObject_IsInstance(object, type);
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

// One list, tuple or dict being converted.
struct ContainerFrame {
  enum class Kind : uint8_t { List, Tuple, Dict };
  Kind kind = Kind::List;
  PyRef source;                     // the list or tuple; for a dict, a snapshot of its items
  PyRef dict;                       // the dict itself, for the size check
  Py_ssize_t next = 0;              // the next item to read
  Py_ssize_t first_length = 0;      // the list's length or the dict's size when the frame opened
  std::vector<RuntimeValue> items;  // list and tuple
  std::vector<StructField> fields;  // dict
  std::string pending_name;         // dict: the name of the item being converted
};

// What converting one object gave: a value, or a container to descend into.
enum class Step : uint8_t { Value, Container };

// Whether `types` holds every type convert_scalar tests an object against
// before it looks at numbers and texts, each a plain type (whose instances
// are those of its subtypes, without a hook of its own). An object of an
// exact builtin float, int, str or bool type then passes none of those
// tests, and convert_scalar may go straight to its own case.
bool type_tests_known(PythonTypes* types) {
  if (types == nullptr) return false;
  if (types->all_plain) return true;
  if (!types->datetime_type || !types->date_type || !types->time_type || !types->decimal_type) return false;
  // The kept objects never change: once all plain, always.
  types->all_plain = PyType_CheckExact(types->datetime_type.get()) && PyType_CheckExact(types->date_type.get()) &&
                     PyType_CheckExact(types->time_type.get()) && PyType_CheckExact(types->decimal_type.get());
  return types->all_plain;
}

// convert_scalar's result for an object of an exact builtin float, int, str
// or bool type when type_tests_known(): the case the type tests would reach.
// False for any other object.
bool convert_builtin_scalar(PyObject* object, RuntimeValue& out, Result<Step, PyRef>& step) {
  if (PyFloat_CheckExact(object)) {
    out = RuntimeValue::number(PyFloat_AS_DOUBLE(object));
  } else if (PyUnicode_CheckExact(object)) {
    Result<std::string, PyRef> text = text_of_str(object);
    if (!text.ok()) {
      step = make_error(std::move(text).error());
      return true;
    }
    out = RuntimeValue::text(std::move(text).value());
  } else if (PyLong_CheckExact(object)) {
    // As float() takes it; an int too large for a float is written as text.
    if (const std::optional<double> number = float_from_python(object)) {
      out = RuntimeValue::number(*number);
    } else {
      Result<std::string, PyRef> text = str_text(object);
      if (!text.ok()) {
        step = make_error(std::move(text).error());
        return true;
      }
      out = RuntimeValue::text(std::move(text).value());
    }
  } else if (PyBool_Check(object)) {
    out = RuntimeValue::boolean(object == Py_True);
  } else {
    return false;
  }
  step = Step::Value;
  return true;
}

Result<Step, PyRef> convert_scalar(PyObject* object, RuntimeValue& out, PythonTypes* types) {
  if (object == Py_None) {
    out = RuntimeValue::null();
    return Step::Value;
  }
  if (type_tests_known(types)) {
    Result<Step, PyRef> step = Step::Value;
    if (convert_builtin_scalar(object, out, step)) return step;
  }
  {
    TV_ASSIGN_OR_RETURN(std::optional<RuntimeValue> temporal, temporal_from_python(object, types));
    if (temporal) {
      out = std::move(*temporal);
      return Step::Value;
    }
  }
  {
    TV_ASSIGN_OR_RETURN(std::optional<RuntimeValue> decimal, decimal_from_python(object, types));
    if (decimal) {
      out = std::move(*decimal);
      return Step::Value;
    }
  }
  if (PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object)) return Step::Container;
  if (const std::optional<bool> truth = bool_from_python(object)) {
    out = RuntimeValue::boolean(*truth);
    return Step::Value;
  }
  if (const std::optional<double> number = float_from_python(object)) {
    out = RuntimeValue::number(*number);
    return Step::Value;
  }
  TV_ASSIGN_OR_RETURN(std::string text, str_text(object));
  out = RuntimeValue::text(std::move(text));
  return Step::Value;
}

Result<ContainerFrame, PyRef> open_frame(PyObject* object) {
  ContainerFrame frame;
  if (PyList_Check(object)) {
    frame.kind = ContainerFrame::Kind::List;
    frame.source = PyRef::borrow(object);
    frame.first_length = PyList_GET_SIZE(object);
  } else if (PyTuple_Check(object)) {
    frame.kind = ContainerFrame::Kind::Tuple;
    frame.source = PyRef::borrow(object);
    frame.first_length = PyTuple_GET_SIZE(object);
  } else {
    // The items are read from a snapshot taken before any Python code runs
    // (it holds every key and value), so a dict changed by the conversion of
    // an item is never read; a change of its size ends the conversion with the
    // error of Python's own dict iteration.
    frame.kind = ContainerFrame::Kind::Dict;
    frame.dict = PyRef::borrow(object);
    frame.first_length = PyDict_Size(object);
    frame.source = PyRef::steal(PyDict_Items(object));
    if (!frame.source) return raised();
  }
  return frame;
}

// The frame's next item, with a dict item's name taken first; nothing when
// the frame is complete.
Result<PyRef, PyRef> next_item(ContainerFrame& frame) {
  switch (frame.kind) {
    case ContainerFrame::Kind::List: {
      // Read while below both the first length and the current one: a list
      // changed by Python code run meanwhile is never read past its end.
      PyObject* list = frame.source.get();
      if (frame.next >= frame.first_length || frame.next >= PyList_GET_SIZE(list)) return PyRef();
      PyRef item = PyRef::steal(PyList_GetItemRef(list, frame.next++));
      if (!item) return raised();
      return item;
    }
    case ContainerFrame::Kind::Tuple:
      if (frame.next >= frame.first_length) return PyRef();
      return PyRef::borrow(PyTuple_GET_ITEM(frame.source.get(), frame.next++));
    case ContainerFrame::Kind::Dict: {
      PyObject* items = frame.source.get();
      if (frame.next >= PyList_GET_SIZE(items)) return PyRef();
      const PyRef pair = PyRef::steal(PyList_GetItemRef(items, frame.next++));
      if (!pair) return raised();
      PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
      if (PyUnicode_Check(key)) {
        TV_ASSIGN_OR_RETURN(frame.pending_name, text_of_str(key));
      } else {
        TV_ASSIGN_OR_RETURN(frame.pending_name, str_text(key));
      }
      return PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 1));  // the pair held the key and value until here
    }
  }
  return PyRef();
}

Result<void, PyRef> attach(ContainerFrame& frame, RuntimeValue value) {
  if (frame.kind != ContainerFrame::Kind::Dict) {
    frame.items.push_back(std::move(value));
    return {};
  }
  if (PyDict_Size(frame.dict.get()) != frame.first_length) {
    return raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  frame.fields.push_back(StructField{std::move(frame.pending_name), std::move(value)});
  return {};
}

RuntimeValue close_frame(ContainerFrame& frame) {
  if (frame.kind == ContainerFrame::Kind::Dict)
    return RuntimeValue(ValueVariant(std::in_place_index<12>, StructValue{std::move(frame.fields)}));
  return RuntimeValue(ValueVariant(std::in_place_index<11>, ListValue{std::move(frame.items)}));
}

// Nested lists, tuples and dicts are walked with an explicit stack, so deep
// input uses no C stack; each level still enters the interpreter's recursion
// guard, so a cyclic or very deep structure fails with RecursionError.
FromPython convert(PyObject* root, PythonTypes* types) {
  std::vector<ContainerFrame> stack;
  const auto fail_unwinding = [&stack](PyRef exception) -> FromPython {
    for (size_t i = 0; i < stack.size(); ++i) Py_LeaveRecursiveCall();
    return make_error(std::move(exception));
  };

  PyRef current = PyRef::borrow(root);
  RuntimeValue produced;
  while (true) {
    auto step = convert_scalar(current.get(), produced, types);
    if (!step.ok()) return fail_unwinding(std::move(step).error());
    bool opened = false;
    if (*step == Step::Container) {
      if (Py_EnterRecursiveCall(" while converting a Python object")) return fail_unwinding(take_exception());
      auto frame = open_frame(current.get());
      if (!frame.ok()) {
        Py_LeaveRecursiveCall();
        return fail_unwinding(std::move(frame).error());
      }
      stack.push_back(std::move(frame).value());
      opened = true;
    }
    // Hand finished values up until some container has a next item.
    while (true) {
      if (!opened) {
        if (stack.empty()) return produced;
        auto attached = attach(stack.back(), std::move(produced));
        if (!attached.ok()) return fail_unwinding(std::move(attached).error());
      }
      opened = false;
      auto item = next_item(stack.back());
      if (!item.ok()) return fail_unwinding(std::move(item).error());
      if (*item) {
        current = std::move(item).value();
        break;
      }
      produced = close_frame(stack.back());
      stack.pop_back();
      Py_LeaveRecursiveCall();
    }
  }
}

// ---- values to Python ----------------------------------------------------

// A failure on the way to Python: a message of our own, or the raised
// exception, kept as an object and written out only once the recursion has
// unwound (its str() could itself hit the recursion limit deep inside).
struct ToPythonError {
  std::string message;
  PyRef exception;
};
using ToPython = Result<PyRef, ToPythonError>;

Err<ToPythonError> python_failure() { return make_error(ToPythonError{{}, take_exception()}); }

ToPython call_result(PyObject* result) {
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

// Every variant but List and Struct.
ToPython scalar_to_python(const RuntimeValue& value, PyObject* module, PythonTypes* types) {
  switch (value.kind()) {
    case ValueKind::Integer: return call_result(PyLong_FromLongLong(value.as_integer()));
    case ValueKind::Unsigned: return call_result(PyLong_FromUnsignedLongLong(value.as_unsigned()));
    case ValueKind::Number: return call_result(PyFloat_FromDouble(value.as_number()));
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime:
      return make_error(ToPythonError{raw_temporal_conversion_error(value, "a Python object"), {}});
    case ValueKind::Decimal: {
      PyRef held;
      PyObject* const type = decimal_type(types, held);
      if (type == nullptr) return python_failure();
      const std::string& text = value.as_decimal();
      TV_ASSIGN_OR_RETURN(const PyRef argument,
                          call_result(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
      return call_result(PyObject_CallOneArg(type, argument.get()));
    }
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      return call_result(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case ValueKind::Bool: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Date: {
      PyRef held;
      PyObject* const date_type = datetime_attribute(types, &PythonTypes::date_type, module, "date", held);
      if (date_type == nullptr) return python_failure();
      const calendar::CivilDate c = calendar::civil_from_date(value.as_date());
      return call_result(PyObject_CallFunction(date_type, "LII", static_cast<long long>(c.year), c.month, c.day));
    }
    case ValueKind::DateTime: {
      PyRef held;
      PyObject* const datetime_type = datetime_attribute(types, &PythonTypes::datetime_type, module, "datetime", held);
      if (datetime_type == nullptr) return python_failure();
      const DateTime dt = value.as_datetime();
      const calendar::CivilDate c = calendar::civil_from_date(dt.date);
      const ClockParts p = clock_parts(dt.time);
      return call_result(PyObject_CallFunction(datetime_type, "LIIiiii", static_cast<long long>(c.year),
                                               c.month, c.day, p.hour, p.minute, p.second, p.microsecond));
    }
    case ValueKind::Time: {
      PyRef held;
      PyObject* const time_type = datetime_attribute(types, &PythonTypes::time_type, module, "time", held);
      if (time_type == nullptr) return python_failure();
      const ClockParts p = clock_parts(value.as_time());
      return call_result(PyObject_CallFunction(time_type, "iiii", p.hour, p.minute, p.second, p.microsecond));
    }
    case ValueKind::List:
    case ValueKind::Struct: break;
    case ValueKind::Null: return PyRef::borrow(Py_None);
  }
  return PyRef::borrow(Py_None);
}

// scalar_to_python() of a number, an integer, a boolean, missing or a
// text, which need no datetime module: true with `made` (null after a
// failure, its exception set); false, doing nothing, for any other kind.
bool plain_scalar_to_python(const RuntimeValue& value, PyRef& made) {
  switch (value.kind()) {
    case ValueKind::Number: made = PyRef::steal(PyFloat_FromDouble(value.as_number())); return true;
    case ValueKind::Integer: made = PyRef::steal(PyLong_FromLongLong(value.as_integer())); return true;
    case ValueKind::Bool: made = PyRef::borrow(value.as_bool() ? Py_True : Py_False); return true;
    case ValueKind::Null: made = PyRef::borrow(Py_None); return true;
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      made = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      return true;
    }
    default: return false;
  }
}

// Lists and structs are walked with an explicit stack, entering the
// interpreter's recursion guard once per level as a recursive walk would.
ToPython to_python(const RuntimeValue& root, PyObject* module, PythonTypes* types) {
  struct Frame {
    const RuntimeValue* container;
    size_t next = 0;
    PyRef out;          // the list or dict being filled
    PyRef pending_key;  // struct: the key of the field being converted
  };
  std::vector<Frame> stack;
  const auto fail_unwinding = [&stack](ToPythonError error) -> ToPython {
    for (size_t i = 0; i < stack.size(); ++i) Py_LeaveRecursiveCall();
    return make_error(std::move(error));
  };

  const RuntimeValue* current = &root;
  PyRef produced;
  while (true) {
    bool opened = false;
    if (current->kind() == ValueKind::List || current->kind() == ValueKind::Struct) {
      if (Py_EnterRecursiveCall(" while converting a value to a Python object")) {
        return fail_unwinding(python_failure().error);
      }
      PyRef out = PyRef::steal(current->kind() == ValueKind::List ? PyList_New(0) : PyDict_New());
      if (!out) {
        Py_LeaveRecursiveCall();
        return fail_unwinding(python_failure().error);
      }
      stack.push_back(Frame{current, 0, std::move(out), PyRef()});
      opened = true;
    } else {
      ToPython scalar = scalar_to_python(*current, module, types);
      if (!scalar.ok()) return fail_unwinding(std::move(scalar).error());
      produced = std::move(scalar).value();
    }
    // Hand finished objects up until some container has a next element.
    while (true) {
      if (!opened) {
        if (stack.empty()) return produced;
        Frame& frame = stack.back();
        const int stored = frame.container->kind() == ValueKind::List
                               ? PyList_Append(frame.out.get(), produced.get())
                               : PyDict_SetItem(frame.out.get(), frame.pending_key.get(), produced.get());
        if (stored < 0) return fail_unwinding(python_failure().error);
      }
      opened = false;
      Frame& frame = stack.back();
      if (frame.container->kind() == ValueKind::List) {
        const auto& items = frame.container->as_list().items;
        if (frame.next < items.size()) {
          current = &items[frame.next++];
          break;
        }
      } else {
        const auto& fields = frame.container->as_struct().fields;
        if (frame.next < fields.size()) {
          const StructField& field = fields[frame.next++];
          frame.pending_key = PyRef::steal(
              PyUnicode_DecodeUTF8(field.name.data(), static_cast<Py_ssize_t>(field.name.size()), nullptr));
          if (!frame.pending_key) return fail_unwinding(python_failure().error);
          current = &field.value;
          break;
        }
      }
      produced = std::move(frame.out);
      stack.pop_back();
      Py_LeaveRecursiveCall();
    }
  }
}

}  // namespace

Result<PyRef> value_to_python(const RuntimeValue& value, PythonTypes* types) {
  if (types != nullptr && types->datetime_module) {
    // The import every conversion makes has been made: the scalars that do
    // not use it are made here, as to_python() makes them.
    PyRef made;
    if (plain_scalar_to_python(value, made)) {
      if (!made) return fail(python_exception_text(take_exception().get()));
      return made;
    }
  }
  ToPython result = [&]() -> ToPython {
    try {
      PyRef held;
      PyObject* const module = datetime_module(types, held);
      if (module == nullptr) return python_failure();
      return to_python(value, module, types);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return python_failure();
    }
  }();
  if (result.ok()) return std::move(result).value();
  ToPythonError& error = result.error();
  if (error.exception) return fail(python_exception_text(error.exception.get()));
  return fail(std::move(error.message));
}

Result<RuntimeValue, PyRef> value_from_python_or_exception(PyObject* object, PythonTypes* types) {
  try {
    return convert(object, types);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return raised();
  }
}

Status value_from_python_into(PyObject* object, PythonTypes& types, RuntimeValue& out) {
  if (PyFloat_CheckExact(object) && type_tests_known(&types)) {
    const double x = PyFloat_AS_DOUBLE(object);
    if (auto* held = std::get_if<double>(&out.v)) {
      *held = x;
    } else {
      out.v.emplace<double>(x);
    }
    return ok_status();
  }
  Result<RuntimeValue> value = value_from_python(object, &types);
  if (!value.ok()) return make_error(std::move(value).error());
  out = std::move(value).value();
  return ok_status();
}

Result<RuntimeValue> value_from_python(PyObject* object, PythonTypes* types) {
  auto result = value_from_python_or_exception(object, types);
  if (!result.ok()) return fail(python_exception_text(result.error().get()));
  return std::move(result).value();
}

}  // namespace tarnvel
