// Straight-line statements a chunk of rows at a time: what the compiler
// decides about the step (plan/), once, before the first row. A step
// whose rows depend on nothing an earlier row left behind but SUM totals,
// RETAIN names accumulated as `r = r + e` (or by sum(), max() or min())
// or assigned once from the values the row starts with, the queues of
// lag() calls that have theirs to themselves, the row count _N_ and the
// FIRST./LAST. flags of its BY variables (no other RETAIN, STOP, other
// automatic variable read) and whose statements are numeric assignments,
// SUM statements, subsetting IFs, IF/ELSE chains, DELETE, OUTPUT and DO
// loops with bounds known before the first row runs them over up to kRows
// rows of a batch at once: each expression node as a loop over the chunk,
// each condition as a mask, and the rows that reach each target appended
// column by column. Values are numbers or missing, whatever the numeric
// kind of the columns they come from (integers, unsigned integers, floats
// of both widths, booleans); the kind of each row's value is kept so that
// a copied value keeps its type in the output.
// A row on which a value is neither a plain number nor missing (a text, an
// integer beyond 2^53) or whose statements fail (ordering a NaN, and the
// like) is left to the per-row path, which gives its values or its failure
// exactly; the rows around it stay in the chunk.
// The plan is const once compiled (FrameStep::chunk_plan): what a batch
// binds is a ChunkBinding (binding.h), what a chunk computes a
// ChunkScratch (scratch.h). Types only: this header is included by
// frame_step.h and owns nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel {
struct RuntimeValue;
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

struct Op;

namespace [[gnu::visibility("hidden")]] chunk {

// The numeric builtins a chunk computes itself (see kernels/builtins.cpp).
enum class ChunkBuiltin : uint8_t {
  None, Abs, Int, Exp, Ceil, Floor, Sqrt, Sign, Log, Round, Pow, Mod, Sum, Mean, Max, Min, Nmiss, Missing, Year, Intck,
  // Of a text column and text literals (see text_numbers in kernels/loads.cpp).
  Length, Find, Index, Countw,
  // A builtin that gives a number, called on each row as a text call is
  // (see ChunkPlan::TextCall::number).
  RowCall
};

constexpr int64_t kRows = 2048;
// The deepest expression a chunk evaluates (scratch lanes of kRows each),
// and so the most arguments of a call it computes.
constexpr size_t kMaxLevels = 32;
// The most arguments of lag(): the lanes the first call of a shared
// queue keeps for its own before it reads the other calls' arguments.
constexpr size_t kLagArguments = 3;
// Row status within a computed chunk.
constexpr uint8_t kDropped = 0;   // deleted, or rejected by a subsetting IF or WHERE
constexpr uint8_t kEmitted = 1;   // still running (at the end: ran to the end)
constexpr uint8_t kPerRow = 2;    // the per-row path runs it
// The kind of a row's value where it is a number (NumberForm::Number):
// a float, an integer (exact as a float), a truth value or an unsigned
// integer (exact as a float), as evaluate() would give it; or a text
// (kText: the value is its index in ChunkScratch::text_views) or a date
// (kDate: the value is its days since 1970-01-01), which only the output
// and the text calls read (see Slot::text_written).
constexpr uint8_t kFloat = 0, kInteger = 1, kBool = 2, kUnsigned = 3, kText = 6, kDate = 10;

struct ChunkPlan {
  uint32_t where = UINT32_MAX;  // the step WHERE's node, or none
  // The frame variables the statements read or write, and those a
  // target's WHERE= reads, each with a slot of kRows values: slot_of[variable]
  // (UINT32_MAX: none).
  std::vector<uint32_t> slot_of;
  struct Slot {
    uint32_t variable = 0;
    bool written = false;  // an assignment's target
    bool read = false;     // an expression's (or a WHERE='s) leaf
    // Written by an assignment outside every IF body: every row that
    // reaches the end has it written.
    bool always_written = false;
    // Compared with a text literal (see TextComparison): the chunk runs
    // where the batch's column is plain text.
    bool text_read = false;
    // An argument of a text call (see TextCall): the chunk reads its cells
    // as the per-row path reads them, a text column's from its buffers,
    // any other's from its decoded column (BoundColumn::cells); a name the
    // step writes from its slot.
    bool cell_read = false;
    // A SUM statement's target (see Sum): the chunk runs where the batch
    // binds no column of its name.
    bool sum_target = false;
    // Assigned a text literal: no expression may read it.
    bool text_written = false;
    // The argument of missing() (presence_read), or of year() or a date
    // of intck() (year_read), and read nowhere else: the chunk runs where
    // the batch's column is a number's, or date32 (see
    // BoundColumn::Kind::Date32).
    bool presence_read = false;
    bool year_read = false;
  };
  std::vector<Slot> slots;
  // The scratch lanes an expression needs, at its deepest (see
  // ExpressionCheck::depth).
  size_t levels = 1;
  size_t block_depth = 1;   // the deepest nesting of IF bodies
  // Per node of FrameStep::nodes: the builtin a chunked call runs, and for
  // intck() the interval its literal names (a calendar::Interval).
  std::vector<ChunkBuiltin> builtins;
  std::vector<uint8_t> interval_of_node;
  // Per node of FrameStep::nodes: a comparison of a name and a text
  // literal, which the chunk decides from the bytes of a plain text column
  // (equal texts are equal byte for byte, and ordered byte by byte, a
  // prefix first; a missing text equals no text, and its orderings are
  // left to the per-row path, where they compare numbers).
  struct TextComparison {
    uint32_t slot = UINT32_MAX;  // the name's; UINT32_MAX: not such a node
    uint8_t op = 0;              // the comparison's BinaryOperator
    bool literal_first = false;  // the literal on the operator's left
    std::string text;
  };
  std::vector<TextComparison> text_comparisons;
  // Per automatic variable: the BY flag it is, 2 k for FIRST. of
  // FrameStep::by[k] and 2 k + 1 for its LAST. (UINT32_MAX: none), and
  // whether an expression reads any.
  std::vector<uint32_t> by_flag_of_automatic;
  bool reads_by_flags = false;
  // The text literals assignments write (kText), and per node of
  // FrameStep::nodes the index of the one it is (UINT32_MAX: none).
  std::vector<const RuntimeValue*> texts;
  std::vector<uint32_t> text_of_node;
  // The literals' texts, and whether each is well-formed UTF-8 (a Text
  // column takes a chunk's rows of such at once). A chunk's scratch keeps
  // them, and after them the texts the calls below gave on its rows.
  std::vector<std::string_view> text_views;
  std::vector<uint8_t> text_valid;
  // Per node of FrameStep::nodes: a call of a builtin that gives a text,
  // of names (see Slot::cell_read), literals, formats' names and such
  // calls, as the whole value of an assignment, or a RowCall node's call
  // (see TextCall::number): its index in text_calls (UINT32_MAX: none).
  // The chunk calls the builtins on each row as evaluate() calls them; a
  // row where one fails, or where the outermost gives anything but a text
  // or missing, goes to the per-row path. The texts go to the output as
  // the literals' do (kText): call c's text on row i at index
  // literal_texts + c * kRows + i of the scratch's texts.
  struct TextCall {
    // Where an argument's value comes from: a literal (the node's), a
    // name's column (its slot; read into call_arguments[scratch]), a
    // name the step writes (its slot's value on the row, made into
    // call_arguments[scratch]; the name bound to no source column), a
    // name that reads as its own text where no column binds it (a
    // format's name, such as best12.: the node's fallback; see
    // fallback_names), or the result of an earlier step.
    struct Argument {
      enum class From : uint8_t { Literal, Column, Slot, Fallback, Step } from = From::Literal;
      uint32_t index = 0;    // the node (Literal, Fallback), the slot or the step
      uint32_t scratch = 0;  // Column, Slot: its place in call_arguments
    };
    // The calls in the order evaluate() finishes them (each one's
    // arguments' before it), the assignment's last.
    struct Step {
      uint32_t node = 0;
      std::vector<Argument> arguments;
    };
    std::vector<Step> steps;
    uint32_t columns_read = 0;  // Column arguments in all steps
    // The outermost call gives a number (a RowCall node's, read by the
    // expressions): a row where it gives a number, an integer or a truth
    // value (exact as a float) or missing keeps it, any other value goes
    // to the per-row path; its kinds in call_kinds at c * kRows.
    bool number = false;
  };
  std::vector<uint32_t> text_call_of_node;
  std::vector<TextCall> text_calls;
  // The variables of the text calls' Fallback arguments: the chunk runs
  // where the source binds none of them.
  std::vector<uint32_t> fallback_names;
  size_t literal_texts = 0;
  // The most arguments read from columns, and the most steps, of a text
  // call (the scratch's room for them).
  size_t call_arguments = 0, call_steps = 0;
  // An iterative DO loop with bounds known before the first row (numbers,
  // or dim() of an array only one ARRAY statement defines, ahead of the
  // loop) whose body never writes its counter: on every row of the chunk
  // the counter takes the same values, so each iteration runs the body over
  // the chunk's rows at once (the iteration being run is the scratch's).
  struct Loop {
    int64_t first = 0, last = 0;
    uint32_t counter = 0;  // the counter's slot
  };
  std::vector<Loop> loops;
  // Per FrameStep::elements entry the statements read or write: dim() of
  // such an array (its size), or an element whose index is a chunked
  // loop's counter, which picks the variable of one position on every row
  // of an iteration (`slots`, by position from 1; every position the loop
  // reaches is a frame variable). `loop` UINT32_MAX: not resolved here.
  struct Element {
    uint32_t loop = UINT32_MAX;
    bool dim = false;
    double size = 0;
    std::vector<uint32_t> slots;
  };
  std::vector<Element> element_refs;
  // The targets the chunk appends rows to: the implicit output (the rows
  // that run to the end), or each plan that OUTPUT statements name. A slot
  // that an OUTPUT's target shows and that a statement after the OUTPUT
  // may write is kept as the OUTPUT saw it (`snapshot_of`).
  // A target a row reaches at most once has a mark per row (and a value
  // per row in each snapshot), which every OUTPUT to it sets for the rows
  // that run it. One a row may reach more often (several OUTPUTs in a
  // row's way, an OUTPUT in a loop) has `reaches` of them per row, one
  // for each time an OUTPUT to it runs over the chunk (counted with each
  // loop's iterations), at position i * reaches + r for row i and run r.
  // The chunk runs the statements in the order each row runs them, so a
  // row's outputs come in the order of its positions, and the target
  // takes the rows in the order of the positions marked: row by row, as
  // they came.
  struct Target {
    uint32_t plan = UINT32_MAX;
    bool implicit = false;
    std::vector<uint32_t> snapshot_of;  // per slot: its snapshot, or UINT32_MAX
    uint32_t snapshots = 0;
    // Marks and snapshot values per row (1: reached at most once a row).
    uint32_t reaches = 1;
    // Where its marks (`reached`, `passes`) and its first snapshot
    // (`snapshot_values` and the like) start, in lanes of most_rows
    // (`reaches` of them each).
    uint32_t reach_base = 0;
    uint32_t snapshot_base = 0;
    bool repeated() const { return reaches > 1; }
    // Per layout: the target's WHERE= root there (UINT32_MAX: none), and
    // whether the chunk can test it (numeric literals and columns the
    // layout binds).
    std::vector<uint32_t> where;
    std::vector<uint8_t> where_chunked;
  };
  std::vector<Target> targets;
  std::vector<uint32_t> target_of_plan;  // per plan: its Target, or UINT32_MAX
  // The lanes of most_rows of the targets' snapshots and marks.
  uint32_t snapshot_count = 0;
  uint32_t reach_count = 0;
  // The most rows of a chunk: kRows, fewer where a target is reached so
  // many times a row that its snapshots of kRows rows each would take too
  // much room.
  int64_t most_rows = kRows;
  // The most times a row reaches one target, and the most rows one
  // emission takes (each row as often as it reaches the target), at least
  // kRows.
  uint64_t most_reaches = 1;
  size_t emitted_rows = kRows;
  // The lane of `reached` and `passes` target `target`'s marks start at,
  // and the lane of its snapshot `snapshot` (`reaches` lanes each).
  size_t marks_lane(const Target& target) const { return target.reach_base; }
  size_t snapshot_lane(const Target& target, uint32_t snapshot) const {
    return target.snapshot_base + static_cast<size_t>(snapshot) * target.reaches;
  }
  // The SUM statements, each outside every loop and the only SUM of its
  // target: the one thing a row leaves to the rows after it is each one's
  // total (FrameStep::sums[accumulator]). The chunk adds its rows'
  // increments in row order from the total it starts with; the driver
  // hands the total as the rows it finished left it to the per-row path
  // and the next chunk, and computes the chunk again after a row the
  // per-row path ran.
  struct Sum {
    uint32_t accumulator = 0;
    uint32_t slot = 0;
  };
  std::vector<Sum> sums;
  // RETAIN names, each accumulated by one assignment `r = r + e` outside
  // loops (e not reading r) that no read of r comes before and no write of
  // r after, other than assignments (the step WHERE and an OUTPUT showing
  // r count as reads): on each row r starts as the row before left it, and
  // the accumulation adds e, in row order, to the value the row assigned
  // or to that one. Or each assigned once, `r = e` outside IF bodies and
  // loops and before any subsetting IF or DELETE, e reading only what the
  // row starts with, and read anywhere (the previous row's value before
  // the assignment). The chunk carries r on every row; the driver hands it
  // to the per-row path (FrameStep::retained) as it does SUM totals.
  struct Retained {
    uint32_t variable = 0;
    uint32_t slot = 0;
    std::vector<uint32_t> entries;  // its entries of FrameStep::retained
    // The accumulation `r = r + e` (None), or `r = sum(r, e)`, `max(r, e)`
    // or `min(r, e)`, as the builtin combines its two arguments, r the
    // second where name_second (`max(e, r)`).
    ChunkBuiltin combined = ChunkBuiltin::None;
    bool name_second = false;
    // Or, not accumulated, assigned once, `r = e`, with e computed before
    // the statements run (UINT32_MAX: accumulated): each row starts with
    // the value of e on the last row before it that ran the assignment,
    // and the assignment gives e's value, kept from before the statements
    // (ChunkScratch::Retained).
    uint32_t assigned = UINT32_MAX;
    // Where the assignment stands in a branch of an IF chain outside IF
    // bodies and loops (whose conditions up to the branch's own are then
    // computed before the statements too): the chain and the branch.
    const Op* chain = nullptr;
    uint32_t branch = 0;
    // Accumulated, with a plain assignment `r = v` after the accumulation
    // in a branch of an IF chain outside IF bodies and loops, whose rows
    // and v are known before the statements run (UINT32_MAX: none): the
    // chain, the branch and v; the rows that run it and v's values are
    // kept in the scratch, and the accumulation carries v from such a row
    // to the next.
    const Op* late_chain = nullptr;
    uint32_t late_branch = 0;
    uint32_t late_value = UINT32_MAX;
    // A reset right after the accumulation, `IF r op c THEN r = v;` (c and
    // v not reading r), which the accumulation runs on each row in turn:
    // the comparison node, whether r is its right operand, the assigned
    // node, and the scratch levels of e, c and v.
    uint32_t reset = UINT32_MAX;
    bool reset_right = false;
    uint32_t reset_value = UINT32_MAX;
    size_t compared_level = 0, value_level = 0;
    // Whether the chunk keeps the rows that run the assignment and its
    // value (assigned once, or with a plain assignment after it).
    bool keeps_values() const { return assigned != UINT32_MAX || late_value != UINT32_MAX; }
  };
  std::vector<Retained> retains;
  std::vector<uint32_t> assigned_of_node;  // per node: the Retained it is the `e` of (see Retained::assigned)
  // lag() calls outside loops (lag() and shift() share one queue per
  // distance: see owner below), of a distance up to kRows: the
  // rows that run the call push its argument, in row order, and take the
  // value pushed `distance` pushes before (or the default while the queue
  // fills). The chunk starts from the values the queue holds; the driver
  // hands the queue, as the rows it finished left it, to the per-row path
  // and the next chunk, as it does SUM totals.
  struct Lag {
    uint32_t site = 0;  // its CallSite
    uint64_t distance = 0;
    // Calls of one distance share its queue, each pushing once a row in
    // program order: the first (the owner, in `lags`) keeps the values
    // and pushes of them all, and pushes every member's argument as it
    // runs (read then: nothing from it on writes what they read); each
    // takes its own place among a row's pushes. A lone call owns itself.
    uint32_t owner = 0;
    uint32_t member = 0;   // its place among a row's pushes
    uint32_t members = 1;  // on the owner: how many share the queue
    uint32_t order = 0;    // the statement it is in, in program order
    bool top = false;      // in a statement every running row runs
    std::vector<uint32_t> pushed_nodes;  // on the owner: each member's argument
  };
  std::vector<Lag> lags;
  // Whether `lag` keeps its queue's values (alone on it, or the first of
  // the calls that share it).
  bool owns_queue(const Lag& lag) const { return lag.owner == static_cast<size_t>(&lag - lags.data()); }
  std::vector<uint32_t> lag_of_node;  // per node: its Lag, or UINT32_MAX
  // Whether a row leaves the rows after it a SUM total, a RETAIN value or
  // a lag() queue (which the driver hands on).
  bool carries_rows() const { return !sums.empty() || !retains.empty() || !lags.empty(); }
  std::vector<uint32_t> retained_of_node;  // per node: the Retained it accumulates as a root, or UINT32_MAX
  std::vector<uint8_t> reset_of_node;      // per node: the condition of a Retained's reset
  // lead() and shift() of a name (FrameStep::other_rows): whether the
  // statements read one.
  bool reads_other_rows = false;
};

}  // namespace chunk
}  // namespace frame
}  // namespace tarnvel
