/*
 * Turns each kind of row view error into one line of display text that quotes the names involved;
 * the source id is shown through source_id_text.
 */
#include "row_view/row_view_error.h"

#include <type_traits>

namespace tarnvel {

std::string display_row_view_error(const RowViewError& error) {
  // The visit picks the text by alternative. The final branch handles the one type left,
  // OwnedValueMissingError.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidAliasError>) {
          return "invalid logical column alias '" + e.alias + "': " + e.message;
        } else if constexpr (std::is_same_v<E, InvalidBindingNameError>) {
          return "invalid binding name '" + e.binding_name + "' for logical column '" + e.logical_name +
                 "': " + e.message;
        } else if constexpr (std::is_same_v<E, NameCollisionError>) {
          return "logical column name collision for '" + e.normalized_name + "': '" + e.first + "' and '" +
                 e.second + "'";
        } else if constexpr (std::is_same_v<E, InvalidSourceBindingError>) {
          return "invalid source binding for logical column '" + e.logical_name +
                 "' (source_id=" + source_id_text(e.source_id) + ", slot=" + std::to_string(e.slot) +
                 "): " + e.message;
        } else if constexpr (std::is_same_v<E, NotVisibleError>) {
          return "logical column '" + e.name + "' is not visible and cannot be written";
        } else {
          return "owned value for logical column '" + e.logical_name + "' is missing (binding=" + e.binding_name +
                 ")";
        }
      },
      error.error);
}

}  // namespace tarnvel
