// Arrow fields as the output side compares and reshapes them: a column's
// source field must agree with every other source field recorded under the
// same output name, and output fields are source fields under the output
// column's name.
#pragma once

#include <string>

#include "arrow_c/data_type.h"

namespace tarnvel {

// Same data type (child fields included), nullability and metadata; the
// names of the two fields are not compared.
bool fields_compatible(const arrow_c::Field& a, const arrow_c::Field& b);

// A copy of `field` under another name and nullability.
arrow_c::FieldRef renamed_field(const arrow_c::Field& field, std::string name, bool nullable);

}  // namespace tarnvel
