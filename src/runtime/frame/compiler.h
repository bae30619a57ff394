// The frame loop's compiler: turns the lowered program into a FrameStep
// before the first row, or refuses the step (FrameStep::eligible false),
// which then runs in the general loop. Its member functions are defined by
// role:
//   compile_names.cpp        automatic variables, variables, RETAIN and BY,
//                            per-source layouts and the targets' columns,
//                            the decode checks;
//   compile_expressions.cpp  expression nodes, their classes, tapes, chunked
//                            tapes and quick tests;
//   compile_statements.cpp   blocks, IF chains, DO blocks and loops, inline
//                            actions, OUTPUT and its target plans;
//   compile_chunks.cpp       whether the statements run a chunk of rows at
//                            a time;
//   compile.cpp              compile(), the order of the passes.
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

  void refuse() { step.eligible = false; }

  // --- names and layouts (compile_names.cpp) ---
  uint32_t automatic(const std::string& name);
  bool is_automatic_key(std::string_view key) const;
  uint32_t variable(std::string_view key);
  uint32_t written_variable(const std::string& name);
  void automatics();
  void retain_and_by();
  void layout(const LoadedSource& source);
  void check_layouts();

  // --- expressions (compile_expressions.cpp) ---
  void classify(Node& node);
  uint32_t add_node(Node node);
  void lay_out(uint32_t index);
  uint32_t expression(const Expression& e, size_t depth);
  void runtime_expression(const RuntimeExpression& e);
  QuickTest quick_test(uint32_t condition) const;
  void set_quick_tests(Block& block);
  void batch_tapes();

  // --- statements and output targets (compile_statements.cpp) ---
  // Blocks nest by recursion when they run; the general loop fails a
  // program nested deeper than it allows, which is its message to give.
  static constexpr size_t kMaxBlockDepth = 200;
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
  size_t branch_body(size_t i, size_t end, const payload::If& branch, Block& body);
  size_t chain(size_t i, size_t end, Block& block);
  static bool full_loop(const payload::Do& loop);
  static bool no_loop(const payload::Do& loop);
  bool compiled(const RuntimeExpression& e);

  // --- straight-line statements a chunk at a time (compile_chunks.cpp) ---
  void chunk_program();

  // --- the passes (compile.cpp) ---
  void compile();
};

}  // namespace frame
}  // namespace tarnvel
