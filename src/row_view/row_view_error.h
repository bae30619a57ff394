// The row view's errors, each with a fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "row_cursor/source_id.h"

namespace tarnvel {

// Error types are listed in the order of the RowViewError variant below.
struct InvalidAliasError {
  std::string alias, message;
};
struct InvalidBindingNameError {
  std::string logical_name, binding_name, message;
};
// Holds the shared normalised name and the two spellings that met at it.
struct NameCollisionError {
  std::string normalized_name, first, second;
};
// Names the failing binding by logical name, source id and slot, with the reason.
struct InvalidSourceBindingError {
  std::string logical_name;
  SourceId source_id;
  uint64_t slot = 0;
  std::string message;
};
struct NotVisibleError {
  std::string name;
};
struct OwnedValueMissingError {
  std::string logical_name, binding_name;
};

// Wraps the six error kinds in one variant, each rendered by display_row_view_error.
struct RowViewError {
  std::variant<InvalidAliasError, InvalidBindingNameError, NameCollisionError, InvalidSourceBindingError,
               NotVisibleError, OwnedValueMissingError>
      error;
};

std::string display_row_view_error(const RowViewError& error);

}  // namespace tarnvel
