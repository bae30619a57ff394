// Logical names: normalisation, the binding-name check and the name index.
#include "row_view/row_view_ops.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Trim and upper-case. Names are almost always ASCII, where White_Space and
// the full upper-case mapping reduce to their ASCII parts; ICU serves the rest.
std::string normalized(std::string_view name) {
  bool ascii = true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return unicode::to_upper(unicode::trim_white_space(name));
  size_t begin = 0;
  size_t end = name.size();
  while (begin < end && ascii_space(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && ascii_space(static_cast<unsigned char>(name[end - 1]))) --end;
  std::string out(name.substr(begin, end - begin));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

Result<std::string, RowViewError> normalize_logical_name_checked(std::string_view name) {
  std::string key = normalized(name);
  if (key.empty())
    return make_error(RowViewError{InvalidAliasError{std::string(name), "logical name must not be empty"}});
  return key;
}

Result<std::string> normalize_logical_name(std::string_view name) {
  auto key = normalize_logical_name_checked(name);
  if (!key.ok()) return fail(display_row_view_error(key.error()));
  return std::move(key).value();
}

Result<void, RowViewError> check_binding_name(std::string_view logical_name, std::string_view binding_name) {
  const std::string key = normalized(binding_name);
  if (key.empty())
    return make_error(RowViewError{InvalidBindingNameError{std::string(logical_name), std::string(binding_name),
                                                           "binding name must not be empty"}});
  if (key != binding_name)
    return make_error(RowViewError{InvalidBindingNameError{std::string(logical_name), std::string(binding_name),
                                                           "binding name must already be normalized"}});
  return {};
}

Result<std::unordered_map<std::string, size_t>, RowViewError> build_logical_name_index(
    const std::vector<ColumnBinding>& bindings) {
  std::unordered_map<std::string, size_t> index;
  index.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    const ColumnBinding& binding = bindings[i];
    TV_ASSIGN_OR_RETURN(std::string key, normalize_logical_name_checked(binding.logical_name));
    auto [it, inserted] = index.emplace(key, i);
    if (!inserted)
      return make_error(
          RowViewError{NameCollisionError{std::move(key), bindings[it->second].logical_name, binding.logical_name}});
    if (const auto* owned = std::get_if<OwnedBinding>(&binding.kind))
      TV_TRY_STATUS(check_binding_name(binding.logical_name, owned->binding_name));
  }
  return index;
}

}  // namespace tarnvel
