// The end of a step: one pyarrow table per output target, each exported as
// an Arrow C stream capsule through the table's __arrow_c_stream__. pyarrow
// is imported here and nowhere else, so the module itself imports without it.
#pragma once

#include "output/output_collector.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// A new dict from declared target name to stream capsule, or an error text;
// nothing partial is returned.
// The collectors' columns move into the tables (the collectors are left
// with empty columns); the const form exports a copy.
Result<PyRef> export_output_tables(OutputCollectors&& collectors);
Result<PyRef> export_output_tables(const OutputCollectors& collectors);

}  // namespace tarnvel
