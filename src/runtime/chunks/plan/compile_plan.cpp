// The compiler's side of running straight-line statements a chunk of rows
// at a time (chunk_program.h): whether the step's program qualifies; the
// slots of the names its expressions read, its assignments write and its
// targets' WHERE= test; the builtins its calls run; the loops it runs an
// iteration at a time and the elements their counters pick; and the
// targets it appends rows to, with the slots an OUTPUT must keep as it saw
// them. It reads the compiled blocks, nodes, layouts and plans and writes
// only FrameStep::chunks and the loops' Op::chunk_loop; a step that does
// not qualify runs row by row as before.
#include <algorithm>
#include <variant>

#include "calendar/civil_date.h"
#include "expressions/functions/dispatch.h"
#include "unicode/unicode_text.h"
#include "runtime/frame/compiler.h"
#include "runtime/statement_executor.h"

namespace tarnvel::frame {

namespace {

// The most iterations of a loop the chunks run: a longer loop over a
// short body would spend the chunk's rows on an iteration at a time for
// little gain.
constexpr uint64_t kMaxLoopIterations = 4096;
// The most times OUTPUTs to one target run over a chunk (see
// ChunkProgram::Target): beyond it the row loop outputs the rows.
constexpr uint64_t kMaxReaches = 1024;
// The rows a chunk's snapshots of a repeated target hold, at most, over
// all its reaches: a target reached more times than kRows / this many
// takes chunks of fewer rows.
constexpr uint64_t kMostReachedRows = 8 * ChunkProgram::kRows;
constexpr size_t kMaxLevels = ChunkProgram::kMaxLevels;

// The chunk's builtin for a call of `name` with `count` arguments: one of
// the numeric builtins, called with a count it takes (any other count
// fails on every row, which the per-row path reports).
ChunkBuiltin chunk_builtin(const std::string& name, size_t count) {
  const BuiltinEntry* entry = find_builtin(name);
  if (entry == nullptr || count < entry->fewest_arguments || count > entry->most_arguments) return ChunkBuiltin::None;
  const std::string_view n = entry->name;
  if (n == "abs") return ChunkBuiltin::Abs;
  if (n == "int") return ChunkBuiltin::Int;
  if (n == "exp") return ChunkBuiltin::Exp;
  if (n == "ceil") return ChunkBuiltin::Ceil;
  if (n == "floor") return ChunkBuiltin::Floor;
  if (n == "sqrt") return ChunkBuiltin::Sqrt;
  if (n == "sign") return ChunkBuiltin::Sign;
  if (n == "log") return ChunkBuiltin::Log;
  if (n == "round") return ChunkBuiltin::Round;
  if (n == "pow") return ChunkBuiltin::Pow;
  if (n == "mod") return ChunkBuiltin::Mod;
  if (n == "sum") return ChunkBuiltin::Sum;
  if (n == "mean") return ChunkBuiltin::Mean;
  if (n == "max") return ChunkBuiltin::Max;
  if (n == "min") return ChunkBuiltin::Min;
  if (n == "nmiss" || n == "cmiss") return ChunkBuiltin::Nmiss;
  if (n == "missing") return ChunkBuiltin::Missing;
  if (n == "year") return ChunkBuiltin::Year;
  if (n == "intck") return ChunkBuiltin::Intck;
  if (n == "length" || n == "lengthn") return ChunkBuiltin::Length;
  if (n == "find" && count == 2) return ChunkBuiltin::Find;  // with a start or modifiers: row by row
  if (n == "index") return ChunkBuiltin::Index;
  if (n == "countw") return ChunkBuiltin::Countw;
  return ChunkBuiltin::None;
}

// Whether `name` (as find_builtin() matched it) is a builtin that gives a
// text from its arguments alone (no state, no row but its own): the chunk
// may call it on each row (see ChunkProgram::TextCall).
bool text_builtin(std::string_view name) {
  static constexpr std::string_view kTextBuiltins[] = {
      "cat",  "cats",    "catt",     "catx",    "trim",   "strip",  "upcase",  "lowcase",
      "propcase", "reverse", "compress", "scan", "substr", "repeat", "tranwrd", "translate", "put"};
  return std::find(std::begin(kTextBuiltins), std::end(kTextBuiltins), name) != std::end(kTextBuiltins);
}

// Whether `name` (as find_builtin() matched it) is a builtin that gives a
// number from its arguments alone (and the catalogs), which the chunk may
// call on each row as it calls a text call's (see
// ChunkProgram::TextCall::number).
bool number_builtin(std::string_view name) {
  static constexpr std::string_view kNumberBuiltins[] = {"input", "prxmatch", "hour",   "find",
                                                         "index", "countw",   "length", "lengthn"};
  return std::find(std::begin(kNumberBuiltins), std::end(kNumberBuiltins), name) != std::end(kNumberBuiltins);
}

struct ChunkCheck {
  FrameStep& step;
  ChunkProgram& chunks;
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
  // ChunkProgram::retains) the order of its accumulation and of its reads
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

  uint32_t slot(uint32_t variable) {
    if (chunks.slot_of[variable] == kNone) {
      chunks.slot_of[variable] = static_cast<uint32_t>(chunks.slots.size());
      chunks.slots.push_back(ChunkProgram::Slot{variable, false, false});
    }
    return chunks.slot_of[variable];
  }

  // A write of `slot` by a statement: an OUTPUT before it keeps the slot
  // as it saw it.
  void written(uint32_t s) {
    chunks.slots[s].written = true;
    if (writes_of_slot.size() <= s) writes_of_slot.resize(s + 1);
    writes_of_slot[s].push_back(WriteAt{order, top_chain, top_branch});
    const uint32_t variable = chunks.slots[s].variable;
    for (uint32_t plan = 0; plan < output_seen.size(); ++plan) {
      if (!output_seen[plan] || !shown[plan][variable]) continue;
      ChunkProgram::Target& target = chunks.targets[chunks.target_of_plan[plan]];
      if (target.snapshot_of.size() <= s) target.snapshot_of.resize(s + 1, kNone);
      if (target.snapshot_of[s] == kNone) target.snapshot_of[s] = target.snapshots++;
    }
  }

  bool is_counter(uint32_t variable) const {
    for (uint32_t loop : enclosing)
      if (chunks.slots[chunks.loops[loop].counter].variable == variable) return true;
    return false;
  }

  // An element reference (or dim()) the chunk resolves: its array defined
  // as `defined` says, and an index that is the counter of an enclosing
  // chunked loop whose iterations stay within the array's positions, each
  // of them a frame variable other than a counter. `store`: the reference
  // is an element target.
  bool element(uint32_t index, bool store, bool runs) {
    const ElementRef& ref = step.elements[index];
    if (!defined[ref.array]) return false;
    const ArrayName& array = step.arrays[ref.array];
    const ArrayDefinition& definition = step.array_definitions[array.definitions.front()];
    ChunkProgram::Element& resolved = chunks.element_refs[index];
    if (ref.dim) {
      if (store) return false;
      resolved.dim = true;
      resolved.size = static_cast<double>(definition.slots.size());
      return true;
    }
    if (!ref.leaf || ref.index.code != NumberStep::Code::Variable) return false;
    uint32_t loop = kNone;
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it) {
      if (chunks.slots[chunks.loops[*it].counter].variable == ref.index.index) {
        loop = *it;
        break;
      }
    }
    if (loop == kNone) return false;
    const ChunkProgram::Loop& bounds = chunks.loops[loop];
    for (const ArraySlot& element : definition.slots)
      if (element.kind != ArraySlot::Kind::Variable || is_counter(element.index)) return false;
    // Every position an element target may pick is written (as the
    // compiler marks them): the chunk keeps each of them in a slot.
    if (store) {
      for (const ArraySlot& element : definition.slots) written(slot(element.index));
    }
    resolved.loop = loop;
    resolved.slots.assign(definition.slots.size(), kNone);
    if (bounds.last < bounds.first) return true;  // never reached
    // An index out of bounds fails with the per-row path's text.
    if (bounds.first < 1 || bounds.last > static_cast<int64_t>(definition.slots.size())) return false;
    for (int64_t position = bounds.first; position <= bounds.last; ++position) {
      const uint32_t s = slot(definition.slots[static_cast<size_t>(position - 1)].index);
      resolved.slots[static_cast<size_t>(position - 1)] = s;
      if (store) {
        if (runs) chunks.slots[s].always_written = true;
      } else {
        chunks.slots[s].read = true;
      }
    }
    return true;
  }

  // The scratch lanes node `index` needs from its own level up, as a value
  // or as a condition; 0 when the chunk does not compute it. The chunk
  // computes constants that are numbers or missing, names, elements and
  // dim() as element() takes them, negation, NOT, arithmetic, comparisons,
  // AND and OR of such nodes, calls of the numeric builtins, _N_ and the
  // BY flags, lag() calls with a queue of their own (see lag()) and lead()
  // or shift() of a name; not the other automatic variables (their values
  // change from row to row in ways the chunk does not follow), apply() or
  // anything the exact road decides.
  size_t depth(uint32_t index) {
    if (index == kNone) return 0;
    const Node& node = step.nodes[index];
    switch (node.op) {
      case NodeOp::Literal: return node.literal_form != NumberForm::Other ? 1 : 0;
      case NodeOp::Variable:
        chunks.slots[slot(node.a)].read = true;
        if (retained_of[node.a] != kNone) uses[retained_of[node.a]].reads.push_back(order);
        return 1;
      case NodeOp::Element:
      case NodeOp::Dim: return element(node.element, false, false) ? 1 : 0;
      case NodeOp::Negate:
      case NodeOp::Not: return depth(node.a);
      case NodeOp::Binary: {
        if (text_comparison(index)) return 1;
        const size_t l = depth(node.a);
        const size_t r = depth(node.b);
        if (l == 0 || r == 0) return 0;
        return std::max(l, r + 1);
      }
      case NodeOp::Call: {
        if (node.text == nullptr) return 0;
        const ChunkBuiltin builtin = chunk_builtin(*node.text, node.arguments.size());
        if (builtin == ChunkBuiltin::None) return row_call(index);
        // missing() or year() of a name (not a RETAIN name's, whose reads
        // are counted): the column may be a date32 one, which nothing
        // else reads (see Slot::presence_read).
        const Node* name = node.arguments.size() == 1 ? &step.nodes[node.arguments[0]] : nullptr;
        if (name != nullptr && name->op == NodeOp::Variable && retained_of[name->a] == kNone &&
            (builtin == ChunkBuiltin::Missing || builtin == ChunkBuiltin::Year)) {
          ChunkProgram::Slot& read = chunks.slots[slot(name->a)];
          (builtin == ChunkBuiltin::Year ? read.year_read : read.presence_read) = true;
          chunks.builtins[index] = builtin;
          return 1;
        }
        if (builtin == ChunkBuiltin::Year) return 0;  // of anything but a date32 column: row by row
        if (builtin == ChunkBuiltin::Length || builtin == ChunkBuiltin::Find || builtin == ChunkBuiltin::Index ||
            builtin == ChunkBuiltin::Countw) {
          // Of a name and text literals: the name's column read as text, as
          // a comparison with a text literal reads it (a plain text or
          // dictionary column, see enter_chunk_batch; any other binding
          // runs row by row).
          const Node& text = step.nodes[node.arguments[0]];
          if (text.op != NodeOp::Variable || retained_of[text.a] != kNone) return row_call(index);
          for (size_t k = 1; k < node.arguments.size(); ++k) {
            const Node& literal = step.nodes[node.arguments[k]];
            if (literal.op != NodeOp::Literal || literal.literal == nullptr || literal.literal->kind() != ValueKind::Text)
              return row_call(index);
          }
          chunks.slots[slot(text.a)].text_read = true;
          chunks.builtins[index] = builtin;
          return 1;
        }
        if (builtin == ChunkBuiltin::Intck) {
          // An interval the literal names (any other fails on every row,
          // as the per-row path reports) between two names, which may be
          // date32 columns, as year() reads them.
          const Node& unit = step.nodes[node.arguments[0]];
          if (unit.op != NodeOp::Literal || unit.literal == nullptr || unit.literal->kind() != ValueKind::Text)
            return 0;
          const std::optional<calendar::Interval> interval =
              calendar::interval_named(unicode::to_lower(unit.literal->as_text()));
          if (!interval) return 0;
          for (size_t k = 1; k < 3; ++k) {
            const Node& date = step.nodes[node.arguments[k]];
            if (date.op != NodeOp::Variable || retained_of[date.a] != kNone) return 0;
          }
          for (size_t k = 1; k < 3; ++k) chunks.slots[slot(step.nodes[node.arguments[k]].a)].year_read = true;
          chunks.interval_of_node[index] = static_cast<uint8_t>(*interval);
          chunks.builtins[index] = builtin;
          return 1;
        }
        size_t need = 1;
        for (size_t k = 0; k < node.arguments.size(); ++k) {
          const size_t d = depth(node.arguments[k]);
          if (d == 0) return 0;
          need = std::max(need, d + k);
        }
        chunks.builtins[index] = builtin;
        return need;
      }
      // _N_ counts the rows, one a row: the chunk numbers its rows on. A
      // BY variable's FIRST. and LAST. compare its neighbouring rows.
      case NodeOp::Automatic:
        if (node.a < chunks.by_flag_of_automatic.size() && chunks.by_flag_of_automatic[node.a] != kNone) {
          chunks.reads_by_flags = true;
          return 1;
        }
        return node.a == step.auto_n ? 1 : 0;
      case NodeOp::SiteCall: return lag(index);
      // lead() or shift() of a name: its column a fixed number of rows
      // away, read as the batch begins (see enter_chunk_batch).
      case NodeOp::OtherRow:
        chunks.reads_other_rows = true;
        return 1;
      case NodeOp::Deferred:
      case NodeOp::Checked:
      case NodeOp::Concat:
      case NodeOp::ArrayCall:
      case NodeOp::Vname: return 0;
    }
    return 0;
  }

  // A builtin that gives a number, of what a text call's arguments may be,
  // called on each row (see ChunkProgram::TextCall::number): one lane, 0
  // when it is not one.
  size_t row_call(uint32_t index) {
    if (!text_call(index, true)) return 0;
    chunks.builtins[index] = ChunkBuiltin::RowCall;
    return 1;
  }

  // A lag() call the chunk runs (see ChunkProgram::Lag): its lanes, 0 when
  // it is not one.
  size_t lag(uint32_t index) {
    if (!lags_allowed) return 0;
    const Node& node = step.nodes[index];
    const CallSite& site = step.calls[node.a];
    if (site.kind != CallSite::Kind::Lag || site.distance == 0 ||
        site.distance > static_cast<uint64_t>(ChunkProgram::kRows) || node.arguments.empty() ||
        node.arguments.size() > 3)
      return 0;
    // Other calls on the queue: lag() calls only, each of a plain
    // argument (see shared_lags()).
    bool shared = false;
    for (const CallSite& other : step.calls) {
      if (&other == &site || other.kind == CallSite::Kind::Apply || other.distance != site.distance) continue;
      if (other.kind != CallSite::Kind::Lag) return 0;
      shared = true;
    }
    if (shared && !plain(node.arguments[0])) return 0;
    size_t need = 1;
    for (size_t k = 0; k < node.arguments.size(); ++k) {
      const size_t d = depth(node.arguments[k]);
      if (d == 0) return 0;
      need = std::max(need, d + k);
    }
    if (shared) {
      // The queue's first call pushes the others' arguments too, above its
      // own arguments' lanes.
      bool first = true;
      for (const ChunkProgram::Lag& lag : chunks.lags)
        first = first && (lag.distance != site.distance || step.calls[lag.site].node == index);
      for (uint32_t k = 0; first && k < step.nodes.size(); ++k) {
        const Node& other = step.nodes[k];
        if (k == index || other.op != NodeOp::SiteCall || step.calls[other.a].kind != CallSite::Kind::Lag ||
            step.calls[other.a].distance != site.distance)
          continue;
        if (other.arguments.empty() || !plain(other.arguments[0])) return 0;
        const size_t d = depth(other.arguments[0]);
        if (d == 0) return 0;
        need = std::max(need, ChunkProgram::kLagArguments + d);
      }
    }
    if (chunks.lag_of_node[index] == kNone) {
      chunks.lag_of_node[index] = static_cast<uint32_t>(chunks.lags.size());
      ChunkProgram::Lag& lag = chunks.lags.emplace_back();
      lag.site = node.a;
      lag.distance = site.distance;
      lag.order = order;
      lag.top = lag_top;
      lag.owner = static_cast<uint32_t>(chunks.lags.size() - 1);
    }
    return need;
  }

  // An argument a queue's first call may push for a later call: constants,
  // names, _N_ and the BY flags, and the operators of such (the window in
  // which its names must not be written is checked by shared_lags()).
  bool plain(uint32_t index) const {
    const Node& node = step.nodes[index];
    switch (node.op) {
      case NodeOp::Literal:
      case NodeOp::Automatic:
      case NodeOp::Variable: return true;
      case NodeOp::Negate:
      case NodeOp::Not: return plain(node.a);
      case NodeOp::Binary: return plain(node.a) && plain(node.b);
      default: return false;
    }
  }

  // Whether no statement from order `from` up to (not including) `to`
  // writes a name `index` reads: a value read as `from` comes is then the
  // one `to` reads.
  bool unwritten_between(uint32_t index, uint32_t from, uint32_t to) const {
    return names_unwritten(index, [&](const WriteAt& write) { return write.order >= from && write.order < to; });
  }

  // Whether `index` is made of constants, names that no write `spoils`
  // (not RETAIN names or SUM targets), _N_ and the FIRST./LAST. flags,
  // and the operators and numeric builtins of such.
  template <typename Spoils>
  bool names_unwritten(uint32_t index, const Spoils& spoils) const {
    const Node& node = step.nodes[index];
    switch (node.op) {
      case NodeOp::Literal:
      case NodeOp::Automatic: return true;
      case NodeOp::Variable: {
        const uint32_t s = chunks.slot_of[node.a];
        if (s == kNone || retained_of[node.a] != kNone || chunks.slots[s].sum_target) return false;
        if (s >= writes_of_slot.size()) return true;
        for (const WriteAt& write : writes_of_slot[s])
          if (spoils(write)) return false;
        return true;
      }
      case NodeOp::Negate:
      case NodeOp::Not: return names_unwritten(node.a, spoils);
      case NodeOp::Binary: return names_unwritten(node.a, spoils) && names_unwritten(node.b, spoils);
      case NodeOp::Call:
        if (chunks.builtins[index] == ChunkBuiltin::None) return false;
        for (const uint32_t argument : node.arguments)
          if (!names_unwritten(argument, spoils)) return false;
        return true;
      default: return false;
    }
  }

  // The lag() calls that share a queue (one distance) as one group whose
  // first call pushes for all: each in a statement of its own that every
  // running row runs, no subsetting IF or DELETE from the first up to the
  // last (every row that pushes for one pushes for all, once each, in
  // program order), each later argument unwritten from the first call on.
  // False where a queue's calls do not qualify.
  bool shared_lags() {
    for (uint32_t first = 0; first < chunks.lags.size(); ++first) {
      ChunkProgram::Lag& owner = chunks.lags[first];
      if (owner.owner != first) continue;
      std::vector<uint32_t> group{first};
      for (uint32_t k = first + 1; k < chunks.lags.size(); ++k)
        if (chunks.lags[k].distance == owner.distance) group.push_back(k);
      if (group.size() == 1) continue;
      std::sort(group.begin(), group.end(),
                [&](uint32_t a, uint32_t b) { return chunks.lags[a].order < chunks.lags[b].order; });
      if (group.front() != first) return false;
      const uint32_t from = owner.order, to = chunks.lags[group.back()].order;
      for (const uint32_t drop : drops)
        if (drop >= from && drop < to) return false;
      owner.members = static_cast<uint32_t>(group.size());
      owner.pushed_nodes.clear();
      for (uint32_t j = 0; j < group.size(); ++j) {
        ChunkProgram::Lag& lag = chunks.lags[group[j]];
        if (!lag.top || (j > 0 && lag.order == chunks.lags[group[j - 1]].order)) return false;
        const uint32_t argument = step.nodes[step.calls[lag.site].node].arguments[0];
        if (j > 0 && !unwritten_between(argument, from, lag.order)) return false;
        lag.owner = first;
        lag.member = j;
        owner.pushed_nodes.push_back(argument);
      }
    }
    return true;
  }

  // A comparison of a name and a text literal, in either order: the chunk
  // compares the bytes where the name's column is plain text (see
  // enter_chunk_batch), which gives values_equal()'s and compare_values()'s
  // answers for present texts and for missing values compared for
  // equality (texts are equal byte for byte and ordered byte by byte, a
  // missing value equals no text); a missing value ordered against a text
  // is compared as a number, on the per-row path.
  bool text_comparison(uint32_t index) {
    const Node& node = step.nodes[index];
    if (!node.comparison || node.a == kNone || node.b == kNone) return false;
    const Node& left = step.nodes[node.a];
    const Node& right = step.nodes[node.b];
    const Node* name = left.op == NodeOp::Variable ? &left : right.op == NodeOp::Variable ? &right : nullptr;
    const Node* literal = left.op == NodeOp::Literal ? &left : right.op == NodeOp::Literal ? &right : nullptr;
    if (name == nullptr || literal == nullptr || literal->literal == nullptr ||
        literal->literal->kind() != ValueKind::Text)
      return false;
    const uint32_t s = slot(name->a);
    chunks.slots[s].text_read = true;
    chunks.text_comparisons[index] = ChunkProgram::TextComparison{s, static_cast<uint8_t>(node.binary),
                                                                  name == &right, literal->literal->as_text()};
    return true;
  }

  // Whether the chunk may compute `e` before any statement runs, as the
  // assignment of a RETAIN name that carries the value of a row to the
  // next one computes it: constants, names no statement writes (their
  // columns as loaded), _N_ and the FIRST./LAST. flags, and the operators
  // and numeric builtins of such.
  //
  // `at`: where the value is computed, no statement before it on the row
  // writing such a name: the order, and the top chain and branch it stands
  // in (a write in another branch of that chain runs on other rows).
  bool before_statements(uint32_t index, const WriteAt& at) const {
    return names_unwritten(index, [&](const WriteAt& write) {
      const bool elsewhere = at.chain != kNone && write.chain == at.chain && write.branch != at.branch;
      return write.order < at.order && !elsewhere;
    });
  }

  // A plain assignment `r = v` after the accumulation of RETAIN name r (an
  // OUTPUT between them shows r as the accumulation left it): taken where
  // it is one of the own statements of a branch of a top chain, no
  // statement between the two may keep a row from it, and v and the
  // chain's conditions up to its branch are computed from what the rows
  // start with. Then which rows run it, and v, are known before the
  // statements run, and the accumulation carries v, not its own value,
  // from such a row to the next (see ChunkRun::late_reset_rows).
  bool late_reset(ChunkProgram::Retained& retained, const Uses& use) const {
    if (use.late_chain == kNone) return false;
    for (const uint32_t drop : drops)
      if (drop > use.accumulation && drop < use.late) return false;
    if (!before_statements(use.late_root, {use.late, use.late_chain, use.late_branch})) return false;
    const Op& chain = *top_chains[use.late_chain];
    const WriteAt chain_start{top_chain_orders[use.late_chain], kNone, kNone};
    for (uint32_t b = 0; b <= use.late_branch; ++b) {
      const uint32_t condition = chain.branches[b].condition;
      if (condition != kNone && !before_statements(condition, chain_start)) return false;
    }
    retained.late_chain = &chain;
    retained.late_branch = use.late_branch;
    retained.late_value = use.late_root;
    return true;
  }

  // `IF r op c THEN r = v;` right after the accumulation of RETAIN name
  // r, c and v not reading r (nor the condition anything else): the
  // accumulation runs it on each row in turn (see ChunkRun::accumulate),
  // with c and v computed over the chunk first, in scratch above e's.
  bool reset(const Op& op, uint32_t variable, size_t increment_need) {
    if (op.kind != Op::Kind::Chain || op.branches.size() != 1) return false;
    const Branch& branch = op.branches.front();
    if (branch.condition == kNone || branch.body.size() != 1) return false;
    const Op& write = branch.body.front();
    if (write.kind != Op::Kind::Assign || write.target != variable || write.root == kNone) return false;
    const Node& condition = step.nodes[branch.condition];
    if (condition.op != NodeOp::Binary || !condition.comparison || condition.a == kNone || condition.b == kNone)
      return false;
    const auto is_r = [&](uint32_t index) {
      return step.nodes[index].op == NodeOp::Variable && step.nodes[index].a == variable;
    };
    const bool right = is_r(condition.b);
    if (right == is_r(condition.a)) return false;
    const uint32_t compared = right ? condition.a : condition.b;
    Uses& use = uses[retained_of[variable]];
    const size_t reads = use.reads.size();
    const size_t compared_need = depth(compared);
    const size_t value_need = depth(write.root);
    if (use.reads.size() != reads || compared_need == 0 || value_need == 0) return false;
    const size_t need = increment_need + compared_need + value_need;
    if (need > kMaxLevels) return false;
    chunks.levels = std::max(chunks.levels, need);
    ChunkProgram::Retained& retained = chunks.retains[retained_of[variable]];
    retained.reset = branch.condition;
    retained.reset_right = right;
    retained.reset_value = write.root;
    retained.compared_level = increment_need;
    retained.value_level = increment_need + compared_need;
    chunks.reset_of_node[branch.condition] = 1;
    return true;
  }

  // A text literal as an assignment's whole value: the chunk writes its
  // index, and the output appends the literal, as emit() appends it.
  bool text_literal(uint32_t index) {
    const Node& node = step.nodes[index];
    if (node.op != NodeOp::Literal || node.literal == nullptr || node.literal->kind() != ValueKind::Text) return false;
    if (chunks.text_of_node[index] == kNone) {
      chunks.text_of_node[index] = static_cast<uint32_t>(chunks.texts.size());
      chunks.texts.push_back(node.literal);
    }
    return true;
  }

  // A call of a builtin that gives a text (as an assignment's whole
  // value), or with `number` one that gives a number (a RowCall node), of
  // names, literals, formats' names and calls that give texts: the chunk
  // calls them on each row, reading each name's cells as the per-row path
  // reads them (see Slot::cell_read; a name no source column binds runs row
  // by row), or for a name the step writes, its slot's value.
  bool text_call(uint32_t index, bool number = false) {
    if (chunks.text_call_of_node[index] != kNone) return true;
    ChunkProgram::TextCall call;
    call.number = number;
    std::vector<uint32_t> names, formats;
    if (!text_call_steps(index, call, names, formats, number)) return false;
    for (const uint32_t variable : names) chunks.slots[slot(variable)].cell_read = true;
    chunks.fallback_names.insert(chunks.fallback_names.end(), formats.begin(), formats.end());
    for (ChunkProgram::TextCall::Step& at : call.steps)
      for (ChunkProgram::TextCall::Argument& argument : at.arguments)
        if (argument.from == ChunkProgram::TextCall::Argument::From::Column) argument.index = slot(argument.index);
    chunks.text_call_of_node[index] = static_cast<uint32_t>(chunks.text_calls.size());
    chunks.text_calls.push_back(std::move(call));
    return true;
  }

  // The steps of call `index` and of the calls among its arguments into
  // `call` (a Column argument's index the variable, for now), the names it
  // reads into `names`, those of its Fallback arguments into `formats`;
  // false where it is no such call.
  bool text_call_steps(uint32_t index, ChunkProgram::TextCall& call, std::vector<uint32_t>& names,
                       std::vector<uint32_t>& formats, bool number = false) {
    using Argument = ChunkProgram::TextCall::Argument;
    const Node& node = step.nodes[index];
    if (node.op != NodeOp::Call || node.text == nullptr || !node.builtin) return false;
    const BuiltinEntry* entry = find_builtin(*node.text);
    if (entry == nullptr || !(number ? number_builtin(entry->name) : text_builtin(entry->name))) return false;
    ChunkProgram::TextCall::Step here{.node = index, .arguments = {}};
    for (const uint32_t argument : node.arguments) {
      const Node& leaf = step.nodes[argument];
      if (leaf.op == NodeOp::Literal && leaf.literal != nullptr) {
        here.arguments.push_back(Argument{Argument::From::Literal, argument, 0});
      } else if (leaf.op == NodeOp::Variable && retained_of[leaf.a] == kNone) {
        here.arguments.push_back(Argument{Argument::From::Column, leaf.a, call.columns_read++});
        names.push_back(leaf.a);
      } else if (leaf.op == NodeOp::Checked && leaf.checked_op == NodeOp::Variable && !leaf.fallback.is_null() &&
                 !step.variables[leaf.a].written && retained_of[leaf.a] == kNone) {
        here.arguments.push_back(Argument{Argument::From::Fallback, argument, 0});
        formats.push_back(leaf.a);
      } else if (text_call_steps(argument, call, names, formats)) {
        here.arguments.push_back(Argument{Argument::From::Step, static_cast<uint32_t>(call.steps.size() - 1), 0});
      } else {
        return false;
      }
    }
    call.steps.push_back(std::move(here));
    return true;
  }

  // An expression the chunk computes, within the scratch it keeps: the
  // lanes it needs, 0 when it is none.
  size_t expression(uint32_t index) {
    const size_t need = depth(index);
    if (need == 0 || need > kMaxLevels) return 0;
    chunks.levels = std::max(chunks.levels, need);
    return need;
  }

  // A bound of a loop known before the first row: a number as written, or
  // dim() of an array `defined` holds.
  bool bound(const RuntimeExpression& expression, int64_t& out) {
    if (expression.frame_node == kNone) return false;
    const Node& node = step.nodes[expression.frame_node];
    if (node.op == NodeOp::Literal && node.literal_form == NumberForm::Number) {
      out = saturating_truncate(node.literal_number);
      return true;
    }
    if (node.op != NodeOp::Dim || !element(node.element, false, false)) return false;
    out = static_cast<int64_t>(chunks.element_refs[node.element].size);
    return true;
  }

  // `top`: outside every IF body and loop; `runs`: every row that reaches
  // the end runs the block's statements (no IF body, no loop that may
  // not run, around them); `looping`: inside a chunked loop.
  bool block(Block& body, size_t level, bool top, bool runs, bool looping) {
    chunks.block_depth = std::max(chunks.block_depth, level + 1);
    for (size_t at = 0; at < body.size(); ++at) {
      Op& op = body[at];
      ++order;
      lags_allowed = !looping;
      lag_top = top && !looping;
      switch (op.kind) {
        case Op::Kind::Assign: {
          if (op.target == kNone || op.root == kNone) return false;
          if (retained_of[op.target] != kNone) {
            // `r = r + e`, or `r = sum(r, e)`, `max(r, e)`, `min(r, e)`: the
            // accumulation of a RETAIN name.
            const Node& root = step.nodes[op.root];
            const auto is_target = [&](uint32_t at) {
              return at != kNone && step.nodes[at].op == NodeOp::Variable && step.nodes[at].a == op.target;
            };
            const bool call_of_two = root.op == NodeOp::Call && root.text != nullptr && root.arguments.size() == 2;
            const bool name_second = call_of_two && !is_target(root.arguments[0]) && is_target(root.arguments[1]);
            const ChunkBuiltin combined = call_of_two && (is_target(root.arguments[0]) || name_second)
                                              ? chunk_builtin(*root.text, 2)
                                              : ChunkBuiltin::None;
            const bool added = root.op == NodeOp::Binary && root.binary == BinaryOperator::Add && !root.comparison &&
                               is_target(root.a);
            if (added || combined == ChunkBuiltin::Sum || combined == ChunkBuiltin::Max ||
                combined == ChunkBuiltin::Min) {
              chunks.retains[retained_of[op.target]].combined = combined;
              chunks.retains[retained_of[op.target]].name_second = name_second;
              Uses& use = uses[retained_of[op.target]];
              if (use.accumulation != kNone) return false;
              use.accumulation = order;
              use.in_loop = looping;
              for (uint32_t plan = 0; plan < output_seen.size(); ++plan)
                use.shown_before |= output_seen[plan] != 0 && shown[plan][op.target] != 0;
              lags_allowed = false;
              chunks.retained_of_node[op.root] = retained_of[op.target];
              // e's lanes: one fewer than the sum's or the call's, one of
              // whose operands is a name.
              const size_t need = expression(op.root);
              if (need == 0) return false;
              const size_t increment_need = need - 1;
              const uint32_t target = slot(op.target);
              written(target);
              if (runs) chunks.slots[target].always_written = true;
              if (at + 1 < body.size() && reset(body[at + 1], op.target, increment_need)) ++at;
              break;
            }
          }
          // A text call keeps one text a row for the chunk: its target is
          // no RETAIN name (a value carried on would outlive the chunk),
          // and it runs once a chunk (in no loop, whose next iteration
          // would overwrite the texts an OUTPUT saw).
          const bool text = text_literal(op.root) ||
                            (retained_of[op.target] == kNone && !looping && text_call(op.root));
          if (!text && !expression(op.root)) return false;
          if (is_counter(op.target)) return false;  // the per-row path follows the counter it writes
          if (retained_of[op.target] != kNone && uses[retained_of[op.target]].accumulation != kNone) {
            Uses& use = uses[retained_of[op.target]];
            const bool in_branch = in_top_branch && !looping;
            use.late = order;
            use.late_root = op.root;
            use.late_chain = in_branch ? top_chain : kNone;
            use.late_branch = in_branch ? top_branch : kNone;
          } else if (retained_of[op.target] != kNone) {
            Uses& use = uses[retained_of[op.target]];
            use.assigned = order;
            use.assigned_root = op.root;
            use.assigned_top = top && !looping;
            const bool in_branch = in_top_branch && !looping;
            use.assigned_chain = in_branch ? top_chain : kNone;
            use.assigned_branch = in_branch ? top_branch : kNone;
          }
          const uint32_t target = slot(op.target);
          written(target);
          if (text) chunks.slots[target].text_written = true;
          if (runs) chunks.slots[target].always_written = true;
          break;
        }
        case Op::Kind::AssignElement:
          if (op.target == kNone || op.root == kNone || enclosing.empty()) return false;
          if (!expression(op.root) || !element(op.target, true, runs)) return false;
          break;
        case Op::Kind::Subset:
          if (!expression(op.condition)) return false;
          drops.push_back(order);
          break;
        case Op::Kind::Delete:
          drops.push_back(order);
          break;
        case Op::Kind::Chain: {
          const uint32_t outer_chain = top_chain, outer_branch = top_branch;
          const bool outer_in_branch = in_top_branch;
          const bool top_chain_here = top && !looping;
          if (top_chain_here) {
            top_chain = static_cast<uint32_t>(top_chains.size());
            top_chains.push_back(&op);
            top_chain_orders.push_back(order);
          }
          for (size_t b = 0; b < op.branches.size(); ++b) {
            Branch& branch = op.branches[b];
            lags_allowed = !looping;
            lag_top = false;
            if (branch.condition != kNone && !expression(branch.condition)) return false;
            if (top_chain_here) top_branch = static_cast<uint32_t>(b);
            in_top_branch = top_chain_here;
            const bool taken = block(branch.body, level + 1, false, false, looping);
            in_top_branch = outer_in_branch;
            if (!taken) return false;
          }
          top_chain = outer_chain;
          top_branch = outer_branch;
          break;
        }
        case Op::Kind::Output: {
          // To plans the chunk appends to; run once over the chunk for each
          // iteration of the loops around it.
          if (op.output == nullptr) return false;
          uint64_t times = 1;
          for (uint32_t loop : enclosing) {
            const ChunkProgram::Loop& bounds = chunks.loops[loop];
            times *= bounds.last < bounds.first ? 0 : static_cast<uint64_t>(bounds.last - bounds.first) + 1;
            times = std::min(times, kMaxReaches + 1);
          }
          for (uint32_t plan : step.outputs[op.output->frame_output].plans) {
            if (chunks.target_of_plan[plan] == kNone) return false;
            output_seen[plan] = 1;
            reaches[plan] = std::min(reaches[plan] + times, kMaxReaches + 1);
          }
          break;
        }
        case Op::Kind::Array: {
          if (!top) return false;
          // A name defined twice may change its definition from row to row.
          if (step.arrays[op.target].definitions.size() != 1) return false;
          defined[op.target] = 1;
          break;
        }
        case Op::Kind::Loop: {
          if (op.message != nullptr || op.loop == nullptr) return false;
          ChunkProgram::Loop loop;
          if (!op.loop->start || !op.loop->end || !bound(*op.loop->start, loop.first) || !bound(*op.loop->end, loop.last))
            return false;
          if (loop.last >= loop.first &&
              static_cast<uint64_t>(loop.last) - static_cast<uint64_t>(loop.first) >= kMaxLoopIterations)
            return false;
          const uint32_t counter = op.loop->frame_loop_variable;
          if (counter == kNone || is_counter(counter)) return false;
          // An OUTPUT in the loop comes before the writes of the
          // iterations after its first, the counter's among them.
          {
            std::vector<int> inside(step.plans.size(), 0);
            outputs_once(op.body, inside);
            for (size_t plan = 0; plan < inside.size(); ++plan)
              if (inside[plan] != 0) output_seen[plan] = 1;
          }
          loop.counter = slot(counter);
          written(loop.counter);
          const bool iterates = loop.last >= loop.first;
          if (runs && iterates) chunks.slots[loop.counter].always_written = true;
          op.chunk_loop = static_cast<uint32_t>(chunks.loops.size());
          chunks.loops.push_back(loop);
          enclosing.push_back(op.chunk_loop);
          const bool outer_in_branch = in_top_branch;
          in_top_branch = false;
          const bool taken = block(op.body, level, false, runs && iterates, true);
          in_top_branch = outer_in_branch;
          enclosing.pop_back();
          if (!taken) return false;
          break;
        }
        case Op::Kind::Sum: {
          // Outside loops (whose iterations run over the chunk one at a
          // time, not row by row), and the only SUM of its target: its
          // total goes on from row to row in row order (see
          // ChunkRun::sum). Assignments may write the target too.
          if (looping || op.sum == nullptr) return false;
          const auto* name = std::get_if<RuntimeNameTarget>(&op.sum->target);
          if (name == nullptr || name->frame_variable == kNone) return false;
          if (name->frame_variable >= step.sum_of_variable.size() ||
              step.sum_of_variable[name->frame_variable] == kNone)
            return false;
          if (!expression(op.sum->increment.frame_node)) return false;
          const uint32_t target = slot(name->frame_variable);
          if (chunks.slots[target].sum_target) return false;
          written(target);
          chunks.slots[target].sum_target = true;
          if (runs) chunks.slots[target].always_written = true;
          chunks.sums.push_back(ChunkProgram::Sum{step.sum_of_variable[name->frame_variable], target, 0});
          break;
        }
        case Op::Kind::Stop:
        case Op::Kind::Fail:
        case Op::Kind::ExactChain:
        case Op::Kind::Special: return false;
      }
    }
    return true;
  }

  // The most times a row may reach an OUTPUT of each plan through `body`
  // (added to `counts`): a sequence adds, an IF chain takes its busiest
  // branch.
  void outputs_once(const Block& body, std::vector<int>& counts) const {
    for (const Op& op : body) {
      if (op.kind == Op::Kind::Output && op.output != nullptr) {
        for (uint32_t plan : step.outputs[op.output->frame_output].plans) ++counts[plan];
      } else if (op.kind == Op::Kind::Chain) {
        std::vector<int> busiest(counts.size(), 0);
        for (const Branch& branch : op.branches) {
          std::vector<int> branch_counts(counts.size(), 0);
          outputs_once(branch.body, branch_counts);
          for (size_t p = 0; p < counts.size(); ++p) busiest[p] = std::max(busiest[p], branch_counts[p]);
        }
        for (size_t p = 0; p < counts.size(); ++p) counts[p] += busiest[p];
      } else if (op.kind == Op::Kind::Loop) {
        // A loop's body may run many times: counted as reached twice (more
        // than once is all that matters).
        std::vector<int> body_counts(counts.size(), 0);
        outputs_once(op.body, body_counts);
        for (size_t p = 0; p < counts.size(); ++p) counts[p] += 2 * body_counts[p];
      }
    }
  }

  // Whether WHERE= node `at` (of a layout whose bindings are `bindings`)
  // is one the chunk tests: comparisons with numeric literals and
  // missing-value tests of variables the layout binds as scalars, and
  // AND, OR and NOT of them. Marks the variables' slots read.
  bool where(uint32_t at, const std::vector<LayoutBinding>& bindings) {
    const WhereNode& node = step.where_nodes[at];
    switch (node.kind) {
      case WhereNode::Kind::Compare:
      case WhereNode::Kind::Null: {
        if (node.failure != nullptr || node.automatic != kNone || node.variable == kNone) return false;
        if (node.kind == WhereNode::Kind::Compare && !node.quick) return false;
        const LayoutBinding& binding = bindings[node.variable];
        if (binding.nested || binding.base == VarState::Unbound) return false;
        chunks.slots[slot(node.variable)].read = true;
        return true;
      }
      case WhereNode::Kind::And:
      case WhereNode::Kind::Or:
      case WhereNode::Kind::Not:
        if (node.kind == WhereNode::Kind::Not && node.operands.size() != 1) return false;
        for (uint32_t operand : node.operands)
          if (!where(operand, bindings)) return false;
        return true;
    }
    return false;
  }
};

}  // namespace

void Compiler::chunk_program() {
  ChunkProgram& chunks = step.chunks;
  chunks = ChunkProgram();
  if (step.row_failure) return;
  // BY flags the batch's int64 or float64 columns give (see
  // set_flags_by_rows in run_chunks.cpp); any other way of setting them
  // runs row by row.
  if (step.by_exact || !step.shadowed_retains.empty()) return;
  chunks.by_flag_of_automatic.assign(step.automatics.size(), kNone);
  for (size_t k = 0; k < step.by.size(); ++k) {
    const FrameStep::ByFlags& flags = step.by[k];
    if (!flags.failure.empty() || flags.here_automatic != kNone) return;
    for (const uint32_t automatic : {flags.first_lower, flags.first_upper})
      if (automatic < step.automatics.size()) chunks.by_flag_of_automatic[automatic] = static_cast<uint32_t>(2 * k);
    for (const uint32_t automatic : {flags.last_lower, flags.last_upper})
      if (automatic < step.automatics.size()) chunks.by_flag_of_automatic[automatic] = static_cast<uint32_t>(2 * k + 1);
  }
  chunks.slot_of.assign(step.variables.size(), kNone);
  chunks.element_refs.resize(step.elements.size());
  chunks.builtins.assign(step.nodes.size(), ChunkBuiltin::None);
  chunks.interval_of_node.assign(step.nodes.size(), 0);
  chunks.text_comparisons.assign(step.nodes.size(), ChunkProgram::TextComparison{});
  chunks.text_of_node.assign(step.nodes.size(), kNone);
  chunks.text_call_of_node.assign(step.nodes.size(), kNone);
  chunks.target_of_plan.assign(step.plans.size(), kNone);
  chunks.lag_of_node.assign(step.nodes.size(), kNone);
  chunks.assigned_of_node.assign(step.nodes.size(), kNone);
  ChunkCheck check{.step = step, .chunks = chunks};
  check.defined.assign(step.arrays.size(), 0);
  check.output_seen.assign(step.plans.size(), 0);
  // RETAIN names (listed more than once: one entry of FrameStep::retained
  // each time).
  check.retained_of.assign(step.variables.size(), kNone);
  chunks.retained_of_node.assign(step.nodes.size(), kNone);
  chunks.reset_of_node.assign(step.nodes.size(), 0);
  for (size_t i = 0; i < step.retain_variables.size(); ++i) {
    const uint32_t variable = step.retain_variables[i];
    if (check.retained_of[variable] == kNone) {
      check.retained_of[variable] = static_cast<uint32_t>(chunks.retains.size());
      chunks.retains.emplace_back().variable = variable;
      check.uses.emplace_back();
    }
    chunks.retains[check.retained_of[variable]].entries.push_back(step.retain_entries[i]);
  }

  // The targets: the implicit output's, or those OUTPUT statements name,
  // each with a collector of its own.
  std::vector<int> counts(step.plans.size(), 0);
  check.outputs_once(step.program, counts);
  check.reaches.assign(step.plans.size(), 0);
  std::vector<const OutputCollector*> collectors;
  for (uint32_t plan = 0; plan < step.plans.size(); ++plan) {
    const bool implicit = plan == step.implicit_plan;
    if (!implicit && counts[plan] == 0) continue;
    if (implicit && counts[plan] > 0) return;
    const TargetPlan& target_plan = step.plans[plan];
    if (!target_plan.failure.empty() || target_plan.collector == nullptr) return;
    if (std::find(collectors.begin(), collectors.end(), target_plan.collector) != collectors.end()) return;
    collectors.push_back(target_plan.collector);
    chunks.target_of_plan[plan] = static_cast<uint32_t>(chunks.targets.size());
    ChunkProgram::Target& target = chunks.targets.emplace_back();
    target.plan = plan;
    target.implicit = implicit;
    std::vector<uint8_t>& shown = check.shown.emplace_back(step.variables.size(), 0);
    for (const Layout& layout : step.layouts) {
      uint32_t root = kNone;
      bool chunked = true;
      if (plan < layout.targets.size()) {
        const TargetColumns& columns = layout.targets[plan];
        for (uint32_t variable : columns.variables)
          if (variable != kNone) shown[variable] = 1;
        root = columns.where;
        if (root != kNone) chunked = check.where(root, layout.bindings);
      }
      target.where.push_back(root);
      target.where_chunked.push_back(chunked ? 1 : 0);
    }
  }
  // `shown` is per plan: spread over every plan (only chunk targets have one).
  {
    std::vector<std::vector<uint8_t>> by_plan(step.plans.size(), std::vector<uint8_t>(step.variables.size(), 0));
    for (const ChunkProgram::Target& target : chunks.targets)
      by_plan[target.plan] = check.shown[chunks.target_of_plan[target.plan]];
    check.shown = std::move(by_plan);
  }

  if (std::holds_alternative<RuntimeDeferred>(input.scan.step_where)) return;
  if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
    if (!check.expression(where->condition->frame_node)) return;
    chunks.where = where->condition->frame_node;
  }
  if (!check.block(step.program, 0, true, true, false)) return;
  // Each RETAIN name accumulated once outside loops, every other write of
  // it before that and every read after it (the accumulation's own read
  // of r excepted), nothing showing it in an OUTPUT before a write.
  const std::vector<ChunkCheck::WriteAt> unwritten;
  for (size_t k = 0; k < chunks.retains.size(); ++k) {
    const ChunkCheck::Uses& use = check.uses[k];
    const uint32_t slot_of_name = chunks.slot_of[chunks.retains[k].variable];
    const std::vector<ChunkCheck::WriteAt>& writes =
        slot_of_name < check.writes_of_slot.size() ? check.writes_of_slot[slot_of_name] : unwritten;
    if (use.accumulation == kNone) {
      // Or assigned once, `r = e`, outside IF bodies and loops, before any
      // statement may keep a row from it, e computed from what the rows
      // start with: each row's value is then known before the statements
      // run (the value the last row that ran the assignment gave it), and
      // may be read anywhere (see carry_assigned in run_chunks.cpp).
      if (writes.size() != 1 || use.assigned == kNone || (!use.assigned_top && use.assigned_chain == kNone) ||
          (!check.drops.empty() && check.drops.front() < use.assigned) ||
          !check.before_statements(use.assigned_root, {use.assigned, use.assigned_chain, use.assigned_branch}))
        return;
      ChunkProgram::Retained& retained = chunks.retains[k];
      if (use.assigned_chain != kNone) {
        // In a branch of a top chain: the conditions up to its own, tested
        // before any statement of the chain runs, computed before the
        // statements too.
        const Op& chain = *check.top_chains[use.assigned_chain];
        const ChunkCheck::WriteAt chain_start{check.top_chain_orders[use.assigned_chain], kNone, kNone};
        for (uint32_t b = 0; b <= use.assigned_branch; ++b) {
          const uint32_t condition = chain.branches[b].condition;
          if (condition != kNone && !check.before_statements(condition, chain_start)) return;
        }
        retained.chain = &chain;
        retained.branch = use.assigned_branch;
      }
      retained.slot = chunks.slot_of[retained.variable];
      const ChunkProgram::Slot& slot = chunks.slots[retained.slot];
      if (slot.sum_target || slot.text_written || slot.text_read) return;
      retained.assigned = use.assigned_root;
      chunks.assigned_of_node[use.assigned_root] = static_cast<uint32_t>(k);
      continue;
    }
    if (use.in_loop || use.shown_before) return;
    // Every write but the accumulation's own (at its order) before it, or
    // the one plain assignment after it (see late_reset()).
    ChunkProgram::Retained& retained = chunks.retains[k];
    for (const ChunkCheck::WriteAt& write : writes) {
      if (write.order <= use.accumulation) continue;
      if (write.order != use.late || retained.late_value != kNone || !check.late_reset(retained, use)) return;
    }
    size_t own = 0;
    for (const uint32_t read : use.reads) {
      if (read < use.accumulation) return;
      own += read == use.accumulation;
    }
    if (own != 1) return;
    retained.slot = chunks.slot_of[retained.variable];
    const ChunkProgram::Slot& slot = chunks.slots[retained.slot];
    if (slot.sum_target || slot.text_written || slot.text_read) return;
  }
  if (!check.shared_lags()) return;
  for (const RuntimeValue* text : chunks.texts) {
    chunks.text_views.emplace_back(text->as_text());
    chunks.text_valid.push_back(static_cast<uint8_t>(unicode::is_valid_utf8(text->as_text())));
  }
  chunks.literal_texts = chunks.texts.size();
  // The calls' texts after the literals', each at its own place for good.
  const size_t call_texts = chunks.text_calls.size() * static_cast<size_t>(ChunkProgram::kRows);
  chunks.call_texts.resize(call_texts);
  for (const RuntimeValue& text : chunks.call_texts) chunks.texts.push_back(&text);
  chunks.text_views.resize(chunks.texts.size());
  chunks.text_valid.resize(chunks.texts.size());
  size_t columns_read = 0, steps = 0;
  for (const ChunkProgram::TextCall& call : chunks.text_calls) {
    columns_read = std::max<size_t>(columns_read, call.columns_read);
    steps = std::max(steps, call.steps.size());
  }
  chunks.call_arguments.resize(columns_read);
  chunks.call_results.resize(steps);
  chunks.call_kinds.resize(chunks.text_calls.size() * static_cast<size_t>(ChunkProgram::kRows));
  // Names whose reads take the exact road, or that an automatic variable
  // shadows, are read row by row.
  for (const ChunkProgram::Slot& slot : chunks.slots) {
    const Variable& v = step.variables[slot.variable];
    if (v.checked || v.shadow != kNone) return;
    // A name compared as text keeps its column's texts on every row.
    if (slot.text_read && slot.written) return;
    // A name assigned a text is read row by row.
    if (slot.text_written && (slot.read || slot.text_read || slot.sum_target || slot.presence_read)) return;
    // year() reads a date32 column's days, which no statement may change.
    if (slot.year_read && (slot.written || slot.read || slot.text_read)) return;
  }
  // A text call reads a name the step writes from its slot, as the
  // statements before the call left it on each row.
  for (ChunkProgram::TextCall& call : chunks.text_calls)
    for (ChunkProgram::TextCall::Step& at : call.steps)
      for (ChunkProgram::TextCall::Argument& argument : at.arguments)
        if (argument.from == ChunkProgram::TextCall::Argument::From::Column && chunks.slots[argument.index].written)
          argument.from = ChunkProgram::TextCall::Argument::From::Slot;
  // Every name a row may write is written by the chunk's assignments (no
  // SUM target, DO variable or RETAIN name is left out of the slots).
  for (uint32_t written : step.written_variables) {
    const uint32_t slot = chunks.slot_of[written];
    if (slot == kNone || !chunks.slots[slot].written) return;
  }
  // A target a row may reach more than once takes a mark and snapshot
  // values per row for each OUTPUT run over the chunk; the chunk's rows
  // are fewer where those would hold more than kMostReachedRows rows.
  uint64_t most_reaches = 1;
  for (ChunkProgram::Target& target : chunks.targets) {
    if (!target.implicit && counts[target.plan] > 1) {
      const uint64_t reaches = check.reaches[target.plan];
      if (reaches > kMaxReaches) return;
      target.reaches = static_cast<uint32_t>(std::max<uint64_t>(reaches, 1));
      most_reaches = std::max<uint64_t>(most_reaches, target.reaches);
    }
    target.snapshot_of.resize(chunks.slots.size(), kNone);
    target.snapshot_base = chunks.snapshot_count;
    chunks.snapshot_count += target.snapshots * target.reaches;
    target.reach_base = chunks.reach_count;
    chunks.reach_count += target.reaches;
  }
  while (chunks.most_rows > 64 && static_cast<uint64_t>(chunks.most_rows) * most_reaches > kMostReachedRows)
    chunks.most_rows /= 2;
  const size_t rows = static_cast<size_t>(ChunkProgram::kRows);
  // The most rows one emission takes (each row as often as it reaches the
  // target), at least kRows.
  const size_t emitted = std::max(rows, static_cast<size_t>(chunks.most_rows) * most_reaches);
  const size_t stride = static_cast<size_t>(chunks.most_rows);
  const size_t slots = chunks.slots.size();
  chunks.columns.resize(slots);
  chunks.values.resize(slots * rows);
  chunks.forms.resize(slots * rows);
  chunks.set.resize(slots * rows);
  chunks.kinds.resize(slots * rows);
  chunks.column_kinds.resize(slots);
  chunks.scratch_values.resize(chunks.levels * rows);
  chunks.scratch_forms.resize(chunks.levels * rows);
  chunks.scratch_truths.resize(chunks.levels * rows);
  chunks.scratch_others.resize(chunks.levels * rows);
  chunks.masks.resize(2 * chunks.block_depth * rows);
  chunks.status.resize(rows);
  chunks.codes.resize(emitted);
  chunks.number_forms.assign(rows, static_cast<uint8_t>(NumberForm::Number));
  chunks.ones.assign(rows, 1);
  chunks.zeros.assign(rows, 0);
  chunks.reached.resize(chunks.reach_count * stride);
  chunks.passes.resize(chunks.reach_count * stride);
  chunks.snapshot_values.resize(chunks.snapshot_count * stride);
  chunks.snapshot_forms.resize(chunks.snapshot_count * stride);
  chunks.snapshot_set.resize(chunks.snapshot_count * stride);
  chunks.snapshot_kinds.resize(chunks.snapshot_count * stride);
  chunks.totals.resize(chunks.sums.size() * rows);
  chunks.by_flags.resize(chunks.reads_by_flags ? 2 * step.by.size() * rows : 0);
  chunks.rows.resize(emitted + 8);  // marked_rows() writes eight at a time
  chunks.numbers.resize(emitted);
  chunks.missing.resize(emitted);
  chunks.keys.resize(emitted);
  chunks.merged_forms.resize(emitted);
  chunks.merged_kinds.resize(emitted);
  if (most_reaches > 1) chunks.positions.resize(emitted + 8);
  chunks.picked.resize(emitted / 8 + 8);
  chunks.reserved.resize(chunks.targets.size());
  chunks.counters_before.resize(chunks.targets.size());
  chunks.lane_values.resize(slots);
  chunks.lane_forms.resize(slots);
  chunks.lane_kinds.resize(slots);
  chunks.other_row_columns.resize(chunks.reads_other_rows ? step.other_rows.size() : 0);
  for (ChunkProgram::Retained& retained : chunks.retains) {
    if (retained.assigned == kNone && retained.late_value == kNone) continue;
    retained.runs.resize(rows);
    retained.values.resize(rows);
    retained.forms.resize(rows);
    retained.kinds.resize(rows);
  }
  for (ChunkProgram::Lag& lag : chunks.lags) {
    if (!chunks.owns_queue(lag)) {
      lag.result_kinds.resize(rows);  // the owner keeps the queue's values
      continue;
    }
    const size_t most = static_cast<size_t>(lag.distance) + lag.members * rows;
    lag.values.resize(most);
    lag.forms.resize(most);
    lag.kinds.resize(most);
    lag.pushes.resize(rows);
    lag.result_kinds.resize(rows);
  }
  chunks.enabled = true;
}

}  // namespace tarnvel::frame
