/*
 * Compares Arrow fields while ignoring their names, and copies a field under an output column's
 * name and nullability.
 */
#include "output/output_field.h"

#include <memory>
#include <utility>

namespace tarnvel {

bool fields_compatible(const arrow_c::Field& a, const arrow_c::Field& b) {
  if (a.nullable != b.nullable || !arrow_c::metadata_equal(a.metadata, b.metadata)) return false;
  // One shared type object, or both types null, matches without a deep comparison.
  if (a.type == b.type) return true;
  return a.type && b.type && arrow_c::data_type_equal(*a.type, *b.type);
}

arrow_c::FieldRef renamed_field(const arrow_c::Field& field, std::string name, bool nullable) {
  auto copy = std::make_shared<arrow_c::Field>(field);
  copy->name = std::move(name);
  copy->nullable = nullable;
  return copy;
}

}  // namespace tarnvel
