#include "output/typed_values.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string>

#include "calendar/civil_date.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13};

double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

Result<PyRef> python_error() { return fail(take_python_error_text()); }

Result<PyRef> call_with_ints(PyObject* callable, std::initializer_list<long long> values) {
  PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!args) return python_error();
  Py_ssize_t index = 0;
  for (long long value : values) {
    PyObject* item = PyLong_FromLongLong(value);
    if (item == nullptr) return python_error();
    PyTuple_SET_ITEM(args.get(), index++, item);  // steals the new reference
  }
  PyRef result = PyRef::steal(PyObject_Call(callable, args.get(), nullptr));
  if (!result) return python_error();
  return result;
}

Result<PyRef> datetime_member(PyObject* module, const char* name) {
  PyRef member = PyRef::steal(PyObject_GetAttrString(module, name));
  if (!member) return python_error();
  return member;
}

}  // namespace

double snap_float_to_decimal(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  const double tolerance = std::fmax(std::fabs(x), 1.0) * 1e-12;
  for (double factor : kPowersOfTen) {
    const double m = std::round(x * factor) / factor;
    if (std::fabs(x - m) <= tolerance) return positive_zero(m);
  }
  return positive_zero(x);
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// snap_float_to_decimal on four floats at a time, with the same operations
// in the same order, so every value comes out bit for bit as the one-value
// function gives it: std::round (half away from zero) is built from a
// rounding toward zero and the exact fraction it leaves.
__attribute__((target("avx2"))) void snap_four_at_a_time(uint8_t* bytes, size_t count) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d scale = _mm256_set1_pd(1e-12);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    double* at = reinterpret_cast<double*>(bytes + i * 8);
    const __m256d x = _mm256_loadu_pd(at);
    const __m256d magnitude = _mm256_andnot_pd(sign, x);
    const __m256d finite = _mm256_cmp_pd(magnitude, infinity, _CMP_LT_OQ);
    const __m256d tolerance = _mm256_mul_pd(_mm256_max_pd(magnitude, one), scale);
    __m256d result = x;
    __m256d found = _mm256_andnot_pd(finite, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
    for (double factor : kPowersOfTen) {
      const __m256d f = _mm256_set1_pd(factor);
      const __m256d y = _mm256_mul_pd(x, f);
      const __m256d whole = _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256d fraction = _mm256_sub_pd(y, whole);
      const __m256d up = _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GE_OQ), one);
      const __m256d down = _mm256_and_pd(_mm256_cmp_pd(fraction, minus_half, _CMP_LE_OQ), one);
      const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(whole, up), down);
      const __m256d m = _mm256_div_pd(rounded, f);
      const __m256d close =
          _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(x, m)), tolerance, _CMP_LE_OQ);
      const __m256d take = _mm256_andnot_pd(found, close);
      result = _mm256_blendv_pd(result, m, take);
      found = _mm256_or_pd(found, take);
      if (_mm256_movemask_pd(found) == 0xF) break;
    }
    // A zero of either sign comes out as +0; NaN and the infinities as they are.
    result = _mm256_blendv_pd(result, zero, _mm256_and_pd(finite, _mm256_cmp_pd(result, zero, _CMP_EQ_OQ)));
    _mm256_storeu_pd(at, result);
  }
  for (; i < count; ++i) {
    double number;
    std::memcpy(&number, bytes + i * 8, 8);
    number = snap_float_to_decimal(number);
    std::memcpy(bytes + i * 8, &number, 8);
  }
}
#endif

}  // namespace

void snap_floats_to_decimal(uint8_t* bytes, size_t count, bool vectorised) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (vectorised && __builtin_cpu_supports("avx2")) {
    snap_four_at_a_time(bytes, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) {
    double number;
    std::memcpy(&number, bytes + i * 8, 8);
    number = snap_float_to_decimal(number);
    std::memcpy(bytes + i * 8, &number, 8);
  }
}

Result<PyRef> value_to_python_typed(const RuntimeValue& value) {
  TypedValueConverter converter;
  return converter.convert(value);
}

Result<PyRef> TypedValueConverter::convert(const RuntimeValue& value) { return convert_at(value, 0); }

Result<PyRef> TypedValueConverter::convert_at(const RuntimeValue& value, int depth) {
  if (!datetime_) {
    datetime_ = PyRef::steal(PyImport_ImportModule("datetime"));
    if (!datetime_) return python_error();
  }
  switch (value.kind()) {
    case ValueKind::Integer: {
      PyRef out = PyRef::steal(PyLong_FromLongLong(value.as_integer()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Unsigned: {
      PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(value.as_unsigned()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Number: {
      PyRef out = PyRef::steal(PyFloat_FromDouble(snap_float_to_decimal(value.as_number())));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::RawTimestamp:
      return fail("raw timestamp cannot be converted to a Python object without losing its Arrow type");
    case ValueKind::RawTime:
      return fail("raw time cannot be converted to a Python object without losing its Arrow type");
    case ValueKind::Decimal: {
      if (!decimal_class_) {
        PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
        if (!module) return python_error();
        decimal_class_ = PyRef::steal(PyObject_GetAttrString(module.get(), "Decimal"));
        if (!decimal_class_) return python_error();
      }
      const std::string& text = value.as_decimal();
      PyRef argument = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!argument) return python_error();
      PyRef out = PyRef::steal(PyObject_CallOneArg(decimal_class_.get(), argument.get()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      PyRef out = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Bool:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Date: {
      TV_ASSIGN_OR_RETURN(PyRef date_class, datetime_member(datetime_.get(), "date"));
      const calendar::CivilDate civil = calendar::civil_from_date(value.as_date());
      return call_with_ints(date_class.get(), {civil.year, civil.month, civil.day});
    }
    case ValueKind::DateTime: {
      TV_ASSIGN_OR_RETURN(PyRef datetime_class, datetime_member(datetime_.get(), "datetime"));
      const DateTime dt = value.as_datetime();
      const calendar::CivilDate civil = calendar::civil_from_date(dt.date);
      const long long seconds = dt.time.seconds;
      return call_with_ints(datetime_class.get(), {civil.year, civil.month, civil.day, seconds / 3600,
                                                   (seconds / 60) % 60, seconds % 60, dt.time.nanos / 1000});
    }
    case ValueKind::Time: {
      TV_ASSIGN_OR_RETURN(PyRef time_class, datetime_member(datetime_.get(), "time"));
      const Time t = value.as_time();
      const long long seconds = t.seconds;
      return call_with_ints(time_class.get(), {seconds / 3600, (seconds / 60) % 60, seconds % 60, t.nanos / 1000});
    }
    case ValueKind::List: {
      if (depth >= kMaxTypedValueDepth) {
        return fail("value is nested deeper than " + std::to_string(kMaxTypedValueDepth) + " levels");
      }
      const auto& items = value.as_list().items;
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return python_error();
      for (size_t i = 0; i < items.size(); ++i) {
        TV_ASSIGN_OR_RETURN(PyRef item, convert_at(items[i], depth + 1));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case ValueKind::Struct: {
      if (depth >= kMaxTypedValueDepth) {
        return fail("value is nested deeper than " + std::to_string(kMaxTypedValueDepth) + " levels");
      }
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return python_error();
      for (const StructField& field : value.as_struct().fields) {
        PyRef key = PyRef::steal(
            PyUnicode_FromStringAndSize(field.name.data(), static_cast<Py_ssize_t>(field.name.size())));
        if (!key) return python_error();
        TV_ASSIGN_OR_RETURN(PyRef item, convert_at(field.value, depth + 1));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_error();
      }
      return dict;
    }
    case ValueKind::Null:
      return PyRef::borrow(Py_None);
  }
  return PyRef::borrow(Py_None);
}

}  // namespace tarnvel
