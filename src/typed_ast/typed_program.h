// TypedAstPayload: the whole typed program of one step, as the host hands it
// over in "native_program_json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "typed_ast/typed_document.h"
#include "typed_ast/typed_statement.h"

namespace tarnvel {

struct TypedAstPayload {
  uint32_t version = 0;
  std::vector<std::string> output_targets;  // as written
  std::optional<std::string> default_target;
  bool suppress_implicit_output = false;
  // Keyed by the target name as written; walked in ascending byte order.
  std::map<std::string, TypedDatasetOptions> effective_output_options;
  std::vector<TypedStatement> statements;
};

}  // namespace tarnvel
