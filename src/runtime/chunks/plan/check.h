// Whether a step runs a chunk of rows at a time, and its plan: what the
// files of the compiler's side share. CheckContext is what the checks
// have found so far as they walk the program in order; each check is a
// small view of it, made where it is called, that decides one kind of
// thing. The files by role:
//   compile_plan.cpp       compile_plan(): the checks in order, what holds
//                          for the whole step (BY flags, slots a text is
//                          compared with or assigned, every written name
//                          in a slot) and the plan's sizes;
//   check_expressions.cpp  the expressions a chunk computes, and the lanes
//                          each needs (ExpressionCheck);
//   check_texts.cpp        comparisons with text literals, text literals
//                          assigned, builtins called on each row
//                          (TextCheck);
//   check_lags.cpp         lag() calls, and the calls that share a queue
//                          (LagCheck);
//   check_loops.cpp        DO loops run an iteration at a time, their
//                          bounds and the array elements their counters
//                          pick (LoopCheck);
//   check_statements.cpp   the statements of a block (StatementCheck);
//   check_retained.cpp     RETAIN names: accumulations and their resets,
//                          plain assignments after them, names assigned
//                          once (RetainedCheck);
//   check_targets.cpp      the targets the chunk appends rows to, their
//                          WHERE=, and the marks and snapshots of targets
//                          a row reaches more than once (TargetCheck).
// They read the compiled blocks, nodes, layouts and plans and write only
// the plan being built and the loops' Op::chunk_loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/chunks/plan.h"
#include "runtime/frame/frame_step.h"
#include "runtime/row_loop.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

// The step's chunk plan, or null where the step does not run in chunks
// (it runs row by row as before).
std::unique_ptr<const ChunkPlan> compile_plan(FrameStep& step, const RowLoopInput& input);

// The most iterations of a loop the chunks run: a longer loop over a
// short body would spend the chunk's rows on an iteration at a time for
// little gain.
constexpr uint64_t kMaxLoopIterations = 4096;
// The most times OUTPUTs to one target run over a chunk (see
// ChunkPlan::Target): beyond it the row loop outputs the rows.
constexpr uint64_t kMaxReaches = 1024;
// The rows a chunk's snapshots of a repeated target hold, at most, over
// all its reaches: a target reached more times than kRows / this many
// takes chunks of fewer rows.
constexpr uint64_t kMostReachedRows = 8 * kRows;

struct CheckContext {
  FrameStep& step;
  ChunkPlan& plan;
  // The chunked loops around the statement being checked, innermost last.
  std::vector<uint32_t> enclosing{};
  // Per array: defined by the only ARRAY statement of its name, which ran
  // (outside every IF body and loop) before the statement being checked,
  // so that the definition is the same wherever the chunk reads it.
  std::vector<uint8_t> defined{};
  // Per plan: an OUTPUT to it came before the statement being checked
  // (in program order), or stands in a loop around it, whose writes its
  // target must then not see.
  std::vector<uint8_t> output_seen{};
  // Per plan: the variables its target shows in some layout.
  std::vector<std::vector<uint8_t>> shown{};
  // The statements in program order (each op counts one as it is
  // checked), and per RETAIN name (retained_of[variable], an index into
  // ChunkPlan::retains) the order of its accumulation and of its reads
  // (its writes are its slot's, writes_of_slot).
  uint32_t order = 1;
  // Whether the expression being checked may hold a lag() call: one that
  // runs once a row where the row runs its statement (not in a loop, a
  // RETAIN accumulation or its reset, or the step's WHERE).
  bool lags_allowed = false;
  // Whether that expression runs on every row still running as its
  // statement comes (a statement outside IF bodies and loops, not an IF
  // chain's condition).
  bool lag_top = false;
  std::vector<uint32_t> retained_of{};
  struct Uses {
    uint32_t accumulation = kNone;
    bool in_loop = false;
    std::vector<uint32_t> reads;
    // Its last plain assignment `r = e`: the order, e, whether it stands
    // outside every IF body and loop, and else the IF chain outside every
    // other IF body and loop in whose branch's own statements it stands.
    uint32_t assigned = kNone;
    uint32_t assigned_root = kNone;
    bool assigned_top = false;
    uint32_t assigned_chain = kNone, assigned_branch = kNone;
    // After its accumulation: a plain assignment `r = v` among the own
    // statements of a branch of a top chain (its order and v, or kNone),
    // and whether a target showing r had an OUTPUT before the
    // accumulation.
    uint32_t late = kNone, late_root = kNone;
    uint32_t late_chain = kNone, late_branch = kNone;
    bool shown_before = false;
  };
  std::vector<Uses> uses{};
  // The IF chains outside every IF body and loop, with the order each
  // starts at; the one whose branch is being checked (and that branch),
  // and whether the statement being checked is one of that branch's own.
  std::vector<const Op*> top_chains{};
  std::vector<uint32_t> top_chain_orders{};
  uint32_t top_chain = kNone, top_branch = kNone;
  bool in_top_branch = false;
  // Per slot, each statement that writes it: its order and where it
  // stands among the top chains' branches.
  struct WriteAt {
    uint32_t order, chain, branch;
  };
  std::vector<std::vector<WriteAt>> writes_of_slot{};
  // The order of each subsetting IF or DELETE (which may keep rows from
  // later statements), in program order.
  std::vector<uint32_t> drops{};
  // Per plan: how many times OUTPUTs to it run over a chunk, each loop's
  // iterations counted (at most kMaxReaches + 1).
  std::vector<uint64_t> reaches{};

  // The slot of `variable`, made where it has none.
  uint32_t slot(uint32_t variable);
  // A write of slot `s` by a statement: an OUTPUT before it keeps the slot
  // as it saw it.
  void written(uint32_t s);
  bool is_counter(uint32_t variable) const;
  // Whether `index` is made of constants, names that no write `spoils`
  // (not RETAIN names or SUM targets), _N_ and the FIRST./LAST. flags,
  // and the operators and numeric builtins of such.
  template <typename Spoils>
  bool names_unwritten(uint32_t index, const Spoils& spoils) const;
  // Whether no statement from order `from` up to (not including) `to`
  // writes a name `index` reads: a value read as `from` comes is then the
  // one `to` reads.
  bool unwritten_between(uint32_t index, uint32_t from, uint32_t to) const;
  // Whether the chunk may compute `e` before any statement runs, as the
  // assignment of a RETAIN name that carries the value of a row to the
  // next one computes it (see check_retained.cpp).
  bool before_statements(uint32_t index, const WriteAt& at) const;
};

// What a check reads of the context: references made once where the
// check is called.
struct CheckPart {
  CheckContext& context;
  FrameStep& step;
  ChunkPlan& plan;
  explicit CheckPart(CheckContext& context) : context(context), step(context.step), plan(context.plan) {}
};

struct ExpressionCheck : CheckPart {
  using CheckPart::CheckPart;
  // An expression the chunk computes, within the scratch it keeps: the
  // lanes it needs, 0 when it is none.
  size_t expression(uint32_t index);
  // The scratch lanes node `index` needs from its own level up; 0 when
  // the chunk does not compute it.
  size_t depth(uint32_t index);

 private:
  size_t call_depth(uint32_t index);
};

// The chunk's builtin for a call of `name` with `count` arguments (None:
// no builtin the chunk computes itself).
ChunkBuiltin chunk_builtin(const std::string& name, size_t count);

struct TextCheck : CheckPart {
  using CheckPart::CheckPart;
  bool text_comparison(uint32_t index);
  bool text_literal(uint32_t index);
  bool text_call(uint32_t index, bool number = false);
  size_t row_call(uint32_t index);

 private:
  bool text_call_steps(uint32_t index, ChunkPlan::TextCall& call, std::vector<uint32_t>& names,
                       std::vector<uint32_t>& formats, bool number = false);
  std::string_view called(uint32_t index) const;
  bool reads_dates(uint32_t index) const;
};

struct LagCheck : CheckPart {
  using CheckPart::CheckPart;
  size_t lag(uint32_t index);
  bool shared_lags();

 private:
  bool plain(uint32_t index) const;
};

struct LoopCheck : CheckPart {
  using CheckPart::CheckPart;
  // A DO loop statement at nesting `level` (see StatementCheck::block).
  bool loop(Op& op, size_t level, bool runs);
  bool element(uint32_t index, bool store, bool runs);
  bool bound(const RuntimeExpression& expression, int64_t& out);
};

struct StatementCheck : CheckPart {
  using CheckPart::CheckPart;
  // `top`: outside every IF body and loop; `runs`: every row that reaches
  // the end runs the block's statements (no IF body, no loop that may
  // not run, around them); `looping`: inside a chunked loop.
  bool block(Block& body, size_t level, bool top, bool runs, bool looping);

 private:
  bool assign(Block& body, size_t& at, bool top, bool runs, bool looping);
  bool chain(Op& op, size_t level, bool top, bool looping);
  bool output(const Op& op);
  bool sum(const Op& op, bool runs, bool looping);
};

struct RetainedCheck : CheckPart {
  using CheckPart::CheckPart;
  // The accumulation of a RETAIN name, body[at] (and a reset right after
  // it, which `at` then steps over); 1: taken, 0: not one, -1: one the
  // chunk does not run.
  int accumulation(Block& body, size_t& at, bool runs, bool looping);
  // Any other assignment of a RETAIN name.
  void assigned(const Op& op, bool top, bool looping);
  // Once every statement was checked: whether each RETAIN name is one the
  // chunk carries.
  bool carried();

 private:
  bool reset(const Op& op, uint32_t variable, size_t increment_need);
  bool late_reset(ChunkPlan::Retained& retained, const CheckContext::Uses& use) const;
  bool branch_known(uint32_t chain, uint32_t branch) const;
};

struct TargetCheck : CheckPart {
  using CheckPart::CheckPart;
  // The targets: false where one is none the chunk appends to.
  bool targets(const std::vector<int>& counts);
  // Where the marks and snapshots of each target lie, and the most rows
  // of a chunk.
  bool lay_out(const std::vector<int>& counts);
  // The most times a row may reach an OUTPUT of each plan through `body`.
  void outputs_once(const Block& body, std::vector<int>& counts) const;

 private:
  bool where(uint32_t at, const std::vector<LayoutBinding>& bindings);
};

template <typename Spoils>
bool CheckContext::names_unwritten(uint32_t index, const Spoils& spoils) const {
  const Node& node = step.nodes[index];
  switch (node.op) {
    case NodeOp::Literal:
    case NodeOp::Automatic: return true;
    case NodeOp::Variable: {
      const uint32_t s = plan.slot_of[node.a];
      if (s == kNone || retained_of[node.a] != kNone || plan.slots[s].sum_target) return false;
      if (s >= writes_of_slot.size()) return true;
      for (const WriteAt& write : writes_of_slot[s])
        if (spoils(write)) return false;
      return true;
    }
    case NodeOp::Negate:
    case NodeOp::Not: return names_unwritten(node.a, spoils);
    case NodeOp::Binary: return names_unwritten(node.a, spoils) && names_unwritten(node.b, spoils);
    case NodeOp::Call:
      if (plan.builtins[index] == ChunkBuiltin::None) return false;
      for (const uint32_t argument : node.arguments)
        if (!names_unwritten(argument, spoils)) return false;
      return true;
    default: return false;
  }
}

}  // namespace chunk
}  // namespace tarnvel::frame
