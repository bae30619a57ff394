// The frame loop's compiler: turns the lowered program into a FrameStep
// before the first row. Every program compiles: what has no faster form
// than the general loop's runs by its exact rules (compile_exact.cpp), and
// a state that no lowered program can reach is an internal failure. Its
// member functions are defined by role:
//   compile_names.cpp        automatic variables, variables, RETAIN and BY,
//                            per-source layouts and the targets' columns,
//                            the decode checks;
//   compile_expressions.cpp  expression nodes, their classes, tapes, chunked
//                            tapes and quick tests;
//   compile_statements.cpp   blocks, IF chains, DO blocks and loops, inline
//                            actions, OUTPUT and its target plans;
//   compile_exact.cpp        what runs by the general loop's exact rules:
//                            checked reads, concatenation chains, failing
//                            statements, IF chains with failing branches;
//   compile_calls.cpp        lead(), shift(), lag() and apply() call sites,
//                            and the columns lead() and shift() read;
//   compile_targets.cpp      each target's columns and WHERE= per source
//                            (automatic variables shown, blank names,
//                            missing cell lists, generic collectors);
//   compile_name_rules.cpp   names that shadow automatic variables, blank
//                            names;
//   compile_arrays.cpp       ARRAY statements, element reads and targets,
//                            calls an array shadows, dim(), vname(), and
//                            the quick test of missing();
//   compile.cpp              compile(), the order of the passes, the
//                            last of which asks the chunk engine
//                            (src/runtime/chunks/plan/) whether the
//                            statements run a chunk of rows at a time.
// It writes only the FrameStep and the frame_* fields of the lowered
// program; it may decode source columns (which the loop would decode
// anyway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/execution_state.h"
#include "runtime/frame/frame_step.h"
#include "runtime/row_loop.h"
#include "runtime/runtime_program.h"

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

struct Compiler {
  FrameStep& step;
  const RowLoopInput& input;
  ExecutionState& state;


  // --- names and layouts (compile_names.cpp) ---
  uint32_t automatic(const std::string& name);
  bool is_automatic_key(std::string_view key) const;
  uint32_t variable(std::string_view key);
  uint32_t written_variable(const std::string& name);
  void automatics();
  void retain_and_by();
  void layout(const LoadedSource& source);
  void check_layouts();

  // --- targets' columns and WHERE= (compile_targets.cpp) ---
  void target_columns(Layout& layout);
  uint32_t where_node(const WhereExpression& where, const LogicalRowView& projected,
                      const std::vector<size_t>& origins, const LogicalRowView& view, const std::string& failure);
  bool where_column(WhereNode& node, const std::string& column, const LogicalRowView& projected,
                    const std::vector<size_t>& origins, const LogicalRowView& view);

  // --- shadowed and blank names (compile_name_rules.cpp) ---
  const std::string* text(std::string message);
  static std::string blank_name_message(std::string_view alias);
  uint32_t blank_variable();
  uint32_t blank_automatic();
  bool set_before_retain(uint32_t automatic) const;
  uint32_t automatic_set_before_by(std::string_view key, size_t by) const;
  void shadowed_retain(uint32_t variable, uint32_t entry, std::string_view key, uint32_t position);
  void shadowed_by(size_t by);
  void blank_writes(Block& block);
  void name_rule_operations();
  void shadows();
  uint32_t blank = kNone;  // blank_variable()

  // --- expressions (compile_expressions.cpp) ---
  void classify(Node& node);
  uint32_t add_node(Node node);
  size_t tape_depth(uint32_t begin, uint32_t end) const;
  void lay_out(uint32_t index);
  void lay_out_operand(uint32_t index);
  uint32_t expression(const Expression& e, size_t depth);
  void runtime_expression(const RuntimeExpression& e);
  bool reads_elements(const Node& node) const;
  QuickTest quick_test(uint32_t condition, bool inline_elements = false);
  bool block_reads_elements(const Block& block) const;
  void set_quick_tests(Block& block, bool inline_elements = false);
  void batch_tapes();

  // --- lead(), shift(), lag() and apply() (compile_calls.cpp) ---
  const RuntimeValue* literal_argument(const Node& node, size_t i, bool& literal) const;
  void call_site(Node& node, const CallExpr& call, std::string_view lowered);
  bool plain_snapshots(const Layout& layout) const;
  void bind_calls();

  // --- statements and output targets (compile_statements.cpp) ---
  // Blocks nest by recursion when they run; a block nested deeper than
  // the statement executor allows fails when a row enters it, as there.
  static constexpr size_t kMaxBlockDepth = 256;
  size_t block_depth = 0;
  uint32_t plan_for(std::optional<std::string_view> given);
  void output(const payload::Output& output);
  void action(const std::optional<RuntimeInlineAction>& action);
  void name_target(const RuntimeAssignmentTarget& target);
  void statement(const RuntimeStatement& s);
  void assign_slots(Op& op);
  std::optional<size_t> matching_end(size_t open, size_t end);
  Block range(size_t start, size_t end);
  Block inline_block(const std::optional<RuntimeInlineAction>& action);
  Block do_block(const std::optional<RuntimeInlineAction>& action, size_t body_start, size_t body_end);
  size_t chain(size_t i, size_t end, Block& block);
  static bool full_loop(const payload::Do& loop);
  static bool no_loop(const payload::Do& loop);

  // --- the exact road (compile_exact.cpp) ---
  static bool is_concat(const CallExpr& call);
  uint32_t concat_chain(const CallExpr& top, size_t depth);
  bool checked_name(uint32_t index) const;
  bool simple_operand(uint32_t index) const;
  bool failing_lookup(uint32_t index) const;
  bool plain_operand(uint32_t index) const;
  void check_reads();
  uint32_t failure_text(std::string text);
  Op fail_op(std::string text);
  Op deferred_statement(size_t i, size_t end);
  Op malformed_do(size_t i, size_t end);
  Block failing_action(const std::optional<RuntimeInlineAction>& action, bool do_action);
  size_t exact_chain(size_t i, size_t end, Block& block);
  // --- arrays (compile_arrays.cpp) ---
  void arrays();
  uint32_t array_entry(const std::string& name);
  void use_array(uint32_t array, bool write);
  uint32_t element_ref(uint32_t array, uint32_t subscript);
  bool array_call(const CallExpr& call, size_t depth, Node& node);
  void array_element(const ArrayElementExpr& element, size_t depth, Node& node);
  void classify_array(Node& node);
  void element_target(const RuntimeArrayElementTarget& target);
  void element_assign(Op& op, const RuntimeArrayElementTarget& target);
  void array_statement(Op& op, const payload::Array& array);
  uint32_t missing_test(uint32_t condition);
  void link_arrays();

  // --- the passes (compile.cpp) ---
  void compile();
};

}  // namespace frame
}  // namespace tarnvel
