#include "expressions/catalogs.h"

#include "expressions/compare.h"

namespace tarnvel {

UserFormatLookup lookup_user_format(const FormatCatalog& group, const std::string& name, const RuntimeValue& value) {
  const auto found = group.formats.find(name);
  if (found == group.formats.end()) return {};
  for (const FormatEntry& entry : found->second) {
    if (value_eq(entry.key, value)) return {CatalogLookupOutcome::Match, &entry.label};
  }
  return {CatalogLookupOutcome::NoMatch, nullptr};
}

UserInformatLookup lookup_user_informat(const InformatCatalog& catalog, const std::string& name,
                                        const RuntimeValue& value) {
  const auto found = catalog.informats.find(name);
  if (found == catalog.informats.end()) return {};
  for (const InformatEntry& entry : found->second) {
    if (value_eq(entry.key, value)) return {CatalogLookupOutcome::Match, entry.number};
  }
  return {CatalogLookupOutcome::NoMatch, 0.0};
}

}  // namespace tarnvel
