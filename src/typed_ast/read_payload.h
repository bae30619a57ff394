// read_typed_payload: the typed program reader. Reads the text of
// "native_program_json" into a TypedAstPayload by the strict rules of the
// document format, or fails with one message ending in
// " at line {} column {}". Nothing of a partly read document survives.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "typed_ast/typed_program.h"

namespace tarnvel {

Result<TypedAstPayload> read_typed_payload(std::string_view text);

}  // namespace tarnvel
