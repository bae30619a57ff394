// Reading the host's output handoff plan into one collector per declared
// output target. The plan is a Python object owned by the host: a dict, an
// object with a `get` method, or an object with attributes.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/output_collector.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// `execution_plan` may be null (no plan). Every collector shares `registry`.
Result<OutputCollectors> read_output_handoff_plan(PyObject* execution_plan,
                                                    const std::vector<std::string>& output_targets,
                                                    const std::shared_ptr<ExecutionRegistry>& registry);

// One key of a plan object: present (a new reference, None allowed), absent
// (nullopt), or an error text.
Result<std::optional<PyRef>> read_mapping_value(PyObject* object, const std::string& key);

// The entry of `target` within the plan's mapping under `key`.
Result<std::optional<PyRef>> read_target_entry(PyObject* plan, const std::string& key, const std::string& target);

}  // namespace tarnvel
