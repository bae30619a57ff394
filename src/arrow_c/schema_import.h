// Reading a producer's ArrowSchema into type descriptors: the format string of
// every node is parsed, names, nullability and metadata are copied, and a
// dictionary-encoded node becomes a Dictionary type of its index and value
// types.
//
// Ownership: these functions only read the structure. The caller keeps it
// and releases it (the descriptors copy everything they need).
#pragma once

#include <string_view>

#include "arrow_c/abi.h"
#include "arrow_c/data_type.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// Nested types deeper than this are refused, so a malformed (or cyclic)
// schema cannot exhaust the stack.
inline constexpr int kMaxTypeDepth = 64;

Result<FieldRef> read_field(const ArrowSchema& schema);

// The schema of a C stream: its top-level node must be a struct ("+s"),
// whose children are the columns.
Result<SchemaRef> read_schema(const ArrowSchema& schema);

// A format string without children or dictionary (primitive and temporal
// kinds, decimals, binaries); nested formats need the whole schema node.
Result<DataTypeRef> parse_leaf_format(std::string_view format);

}  // namespace tarnvel::arrow_c
