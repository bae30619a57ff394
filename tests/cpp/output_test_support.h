// What the output table tests share: whether the embedded interpreter can
// import pyarrow (the tests that read tables back with it skip otherwise),
// and short constructors of the raw runtime values that output columns take.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "expressions/value.h"
#include "pyref/py_ref.h"

namespace tarnvel::testing {

inline bool pyarrow_available() {
  PyRef module = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!module) PyErr_Clear();
  return static_cast<bool>(module);
}

#define REQUIRE_PYARROW()                       \
  if (!::tarnvel::testing::pyarrow_available()) \
    GTEST_SKIP() << "pyarrow is not importable here (set PYTHONPATH to a site-packages directory that holds it)"

inline RuntimeValue raw_time(int64_t v, TimeUnit unit) {
  return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{v, unit}));
}
inline RuntimeValue raw_stamp(int64_t v, TimeUnit unit, std::optional<std::string> zone = {}) {
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{v, unit, std::move(zone)}));
}
inline RuntimeValue list(std::vector<RuntimeValue> items) {
  return RuntimeValue(ValueVariant(std::in_place_index<11>, ListValue{std::move(items)}));
}

}  // namespace tarnvel::testing
