// Type and field descriptors (arrow_c/data_type.h) leaving the engine as
// ArrowSchema structures of the C Data interface. Each exported node owns
// copies of its texts and its own release callback, so a consumer may keep
// or move any part of the tree after the descriptor is gone.
#pragma once

#include <string>

#include "arrow_c/abi.h"
#include "arrow_c/data_type.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// The whole field: name, type, nullability and metadata. `out` must not
// hold a live structure; on error it is left released (release == nullptr).
Status export_field(const Field& field, ArrowSchema* out);

// The data type alone, as the schema of an array: no name, no metadata,
// nullable.
Status export_data_type(const DataType& type, ArrowSchema* out);

// The metadata encoding of the C Data interface (native-endian int32
// counts and lengths); no pairs give an empty text.
std::string encode_metadata(const Metadata& pairs);

}  // namespace tarnvel::arrow_c
