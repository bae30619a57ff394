// Logical names: normalisation, the binding-name check and the name index.
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"

namespace tarnvel {

// The name goes through `NameKey`, so "  total " becomes "TOTAL"; a name that is empty or only
// White_Space yields an empty key and an `InvalidAliasError`.
Result<std::string, RowViewError> normalize_logical_name_checked(std::string_view name) {
  const NameKey key(name);
  if (key.empty())
    return make_error(RowViewError{InvalidAliasError{std::string(name), "logical name must not be empty"}});
  return key.str();
}

// Same normalisation, with the error rendered as text through `display_row_view_error` for callers
// that take a plain `Result`.
Result<std::string> normalize_logical_name(std::string_view name) {
  const NameKey key(name);
  if (key.empty())
    return fail(display_row_view_error(RowViewError{InvalidAliasError{std::string(name), "logical name must not be empty"}}));
  return key.str();
}

Result<void, RowViewError> check_binding_name(std::string_view logical_name, std::string_view binding_name) {
  const NameKey key(binding_name);
  if (key.empty())
    return make_error(RowViewError{InvalidBindingNameError{std::string(logical_name), std::string(binding_name),
                                                           "binding name must not be empty"}});
  // A binding name must already equal its own key: "Amt" (key "AMT") and " AMT" are both rejected.
  if (key.view() != binding_name)
    return make_error(RowViewError{InvalidBindingNameError{std::string(logical_name), std::string(binding_name),
                                                           "binding name must already be normalized"}});
  return {};
}

// Maps each binding's normalised logical name to its position; "a" and " A" share the key "A", so
// the second gives a `NameCollisionError` naming the key and both names as written.
Result<NameMap<size_t>, RowViewError> build_logical_name_index(const std::vector<ColumnBinding>& bindings) {
  NameMap<size_t> index;
  index.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    const ColumnBinding& binding = bindings[i];
    TV_ASSIGN_OR_RETURN(std::string key, normalize_logical_name_checked(binding.logical_name));
    auto [it, inserted] = index.emplace(key, i);
    if (!inserted)
      return make_error(
          RowViewError{NameCollisionError{std::move(key), bindings[it->second].logical_name, binding.logical_name}});
    // Owned bindings also have their `binding_name` checked; any error abandons the partly built
    // index.
    if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind))
      TV_TRY_STATUS(check_binding_name(binding.logical_name, owned->binding_name));
  }
  return index;
}

}  // namespace tarnvel
