// Lowering: the typed program becomes the runtime program. A structural,
// deep copy that converts every kept expression for the evaluator, narrows
// dataset options, re-checks each statement's keyword against its payload
// and reduces name lists to names. Stops at the first problem.
#pragma once

#include "runtime/runtime_program.h"
#include "support/result.h"
#include "typed_ast/typed_program.h"

namespace tarnvel {

Result<RuntimeProgram> lower_program(const TypedAstPayload& typed);
Result<RuntimeDatasetOptions> lower_dataset_options(const TypedDatasetOptions& options);
Result<WhereExpression> lower_where_expression(const TypedWhereExpression& where);

}  // namespace tarnvel
