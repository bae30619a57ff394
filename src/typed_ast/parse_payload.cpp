/*
 * Adds the format's meaning checks on top of the structural reader. read_typed_payload supplies
 * either the payload or its error. The checks then run in a fixed order: version, option keys
 * against targets, each option set, then each statement. A quoted key or an indexed path such as
 * "statements[3]" names the part that failed.
 */
#include "typed_ast/parse_payload.h"

#include <set>

#include "typed_ast/quoted_text.h"
#include "typed_ast/read_payload.h"
#include "typed_ast/validate_payload.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

std::string normalize_output_target(std::string_view name) {
  std::string upper = unicode::to_upper(unicode::trim_white_space(name));
  constexpr std::string_view kPrefix = "WORK.";
  // compare on a shorter string only matches when the whole prefix is present, so a bare "WORK" is
  // kept, while " work.a " becomes "A".
  if (upper.compare(0, kPrefix.size(), kPrefix) == 0) upper.erase(0, kPrefix.size());
  return upper;
}

Result<TypedAstPayload> parse_typed_payload(std::string_view text) {
  Result<TypedAstPayload> read = read_typed_payload(text);
  if (!read.ok()) return read;
  const TypedAstPayload& payload = read.value();

  if (payload.version != 1)
    return fail("unsupported typed payload version " + std::to_string(payload.version) + "; expected 1");

  std::set<std::string> targets;
  for (const std::string& target : payload.output_targets) targets.insert(normalize_output_target(target));
  std::set<std::string> keys;
  for (const auto& [key, options] : payload.effective_output_options) {
    // Keys " out" and "work.OUT" both normalize to "OUT", so the second one is rejected here.
    if (!keys.insert(normalize_output_target(key)).second)
      return fail("effective output option keys contain a normalized duplicate: " + quoted_text(key));
  }
  // The target set drops duplicates, so targets ["A", "work.a"] match a single key "a".
  if (keys != targets) return fail("normalized output option keys must match normalized output targets");

  for (const auto& [key, options] : payload.effective_output_options)
    TV_TRY_STATUS(validate_dataset_options(options, "effective_output_options[" + quoted_text(key) + "]"));
  for (size_t i = 0; i < payload.statements.size(); ++i)
    TV_TRY_STATUS(validate_typed_statement(payload.statements[i], "statements[" + std::to_string(i) + "]"));
  return read;
}

}  // namespace tarnvel
