// Import of one input stream: the Arrow C stream in an "arrow_array_stream"
// capsule is taken over (once: the capsule's structure is left marked
// released), read to its end and released, and its batches become a
// SourceView.
#pragma once

#include <Python.h>

#include "source_view/source_view.h"
#include "support/result.h"

namespace tarnvel {

// `stream_object` is borrowed. Fails with one text; nothing read survives a
// failure, and every Arrow structure is released exactly once.
Result<SourceView> import_arrow_stream(PyObject* stream_object);

}  // namespace tarnvel
