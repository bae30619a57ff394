// Import of one input stream: the Arrow C stream in an "arrow_array_stream"
// capsule is taken over (once: the capsule's structure is left marked
// released), read to its end and released, and its batches become a
// SourceView.
#pragma once

#include <Python.h>

#include <memory>

#include "source_view/source_view.h"
#include "support/result.h"

namespace tarnvel {

// `stream_object` is borrowed. Fails with one text; nothing read survives a
// failure, and every Arrow structure is released exactly once.
Result<SourceView> import_arrow_stream(PyObject* stream_object);

// The view, shared: when its last share goes, its batches go back to their
// producers without the interpreter lock, as the import read them (a
// producer whose release runs Python code takes the lock itself). A view
// of many small batches takes a while to release, which other Python
// threads need not wait for.
std::shared_ptr<SourceView> share_source_view(SourceView&& view);

}  // namespace tarnvel
