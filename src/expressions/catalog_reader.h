// Reading the host's user catalogs from Python objects. Each reader takes
// one catalog part of the payload, or null when the payload leaves it out
// (an empty catalog), and returns the catalog, or nullopt with a Python
// exception set that the caller raises to the host unchanged.
#pragma once

#include <Python.h>

#include <optional>

#include "expressions/catalogs.h"

namespace tarnvel {

// A dict: format name (str) -> dict of key (any object) -> label (str).
std::optional<FormatCatalog> read_format_catalog(PyObject* group_or_null);

// A dict: informat name (str) -> dict of key (any object) -> number.
std::optional<InformatCatalog> read_informat_catalog(PyObject* informats_or_null);

}  // namespace tarnvel
