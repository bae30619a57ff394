// parse_typed_payload: the one entry point of the typed program format. Reads
// the text of "native_program_json", requires version 1, checks that the
// effective output options name exactly the output targets (both in
// normalised form) and validates every option set and statement. The first
// failure is the result, as one message text that the caller puts unchanged
// into the "ast" diagnostic. On success the payload is returned exactly as
// read (names are not rewritten).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "typed_ast/typed_program.h"

namespace tarnvel {

Result<TypedAstPayload> parse_typed_payload(std::string_view text);

// The form under which output dataset names are compared: trimmed of
// Unicode white space, upper-cased by the full mapping, and stripped of one
// leading "WORK.". May be empty.
std::string normalize_output_target(std::string_view name);

}  // namespace tarnvel
