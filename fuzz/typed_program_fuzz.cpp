// Fuzz target: the typed program reader. Any text goes through reading,
// validation and lowering, as execute_block would take it from
// "native_program_json". A refusal is a normal outcome; a crash, a sanitizer
// report or an escaping internal failure is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/lowering.h"
#include "typed_ast/parse_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvel::Result<tarnvel::TypedAstPayload> typed = tarnvel::parse_typed_payload(text);
  if (typed.ok()) {
    tarnvel::Result<tarnvel::RuntimeProgram> lowered = tarnvel::lower_program(typed.value());
    (void)lowered;
  }
  return 0;
}
