// Arrow field and type descriptions that the engine owns: a deep copy of an
// ArrowSchema tree that outlives its producer, the type and field
// comparisons the output side needs, a readable notation for messages, and
// the export of such a description as a fresh ArrowSchema whose release
// callback frees everything it allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_c/abi.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// Deeper schema trees are refused instead of recursing without bound.
inline constexpr int kMaxSchemaDepth = 64;

struct OwnedSchema {
  std::string format;
  std::string name;
  // Key/value pairs in their encoded order; empty when the producer gave none.
  std::vector<std::pair<std::string, std::string>> metadata;
  int64_t flags = 0;
  std::vector<OwnedSchema> children;
  // The value type of a dictionary-encoded field; immutable, so shared.
  std::shared_ptr<const OwnedSchema> dictionary;
};

// A deep copy of a live schema node; an error text for a released or
// malformed structure.
Result<OwnedSchema> copy_schema(const ArrowSchema& schema);

// A schema node that describes only a data type: a field copied under
// `name` with the given nullability and metadata.
OwnedSchema renamed_field(const OwnedSchema& field, std::string name, bool nullable);

bool is_nullable(const OwnedSchema& field);
// List, large list, fixed-size list or struct.
bool is_nested_type(const OwnedSchema& field);

// Equal data types: format, type flags, dictionary and every child field
// (name, type, nullability, metadata). Names and nullability of the nodes
// themselves are not compared.
bool same_data_type(const OwnedSchema& a, const OwnedSchema& b);
// Metadata maps equal regardless of order (absent equals empty).
bool same_metadata(const OwnedSchema& a, const OwnedSchema& b);
// Same data type, nullability and metadata; the names may differ.
bool compatible_fields(const OwnedSchema& a, const OwnedSchema& b);

// Readable notation for messages, such as List(Field { name: "item", ... }).
std::string data_type_text(const OwnedSchema& type);
std::string field_text(const OwnedSchema& field);

// Writes a new, self-owned ArrowSchema into `out` (which must not hold a
// live structure). On error `out` is left released (release == nullptr).
Status export_schema(const OwnedSchema& schema, ArrowSchema* out);

// The metadata encoding of the C Data interface (native-endian int32
// counts and lengths); empty pairs give an empty text.
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarnvel::arrow_c
