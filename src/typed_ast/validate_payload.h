// Validation of a typed program that was read: refuses what the types allow
// but the runtime cannot use (spans that are not 1-based or run backwards,
// unknown statement keywords, a payload that does not fit its keyword, SUM
// into an array element, name lists of non-names, half-given DO loops,
// concatenations of fewer than two parts, empty logical WHERE= nodes and
// WHERE= comparisons against non-scalars). Each validator takes its node and
// the path that names it in the document, and returns the first failure as a
// message that begins with that path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/result.h"
#include "typed_ast/typed_document.h"
#include "typed_ast/typed_expression.h"
#include "typed_ast/typed_statement.h"
#include "typed_ast/typed_where.h"

namespace tarnvel {

Status validate_span(const TypedSpan& span, const std::string& path);
Status validate_apply_reference(const TypedApplyReference& ref, const std::string& path);
Status validate_expression_spans(const TypedSpan& span, const std::optional<TypedSpan>& origin,
                                 const std::string& path);
Status validate_typed_expression(const TypedExpression& expression, const std::string& path);
Status validate_assignment_target(const TypedAssignmentTarget& target, const std::string& path);
Status validate_where_expression(const TypedWhereExpression& where, const std::string& path);
Status validate_dataset_options(const TypedDatasetOptions& options, const std::string& path);
Status validate_dataset_references(const std::vector<TypedDatasetReference>& refs, const std::string& path);
Status validate_inline_action(const TypedInlineAction& action, const std::string& path);
Status validate_typed_statement(const TypedStatement& statement, const std::string& path);

}  // namespace tarnvel
