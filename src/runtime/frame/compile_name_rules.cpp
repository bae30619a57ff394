// The compiler's rules for names that the general loop's row view reads in
// its own way, worked out once before the first row:
//   - names whose key is an automatic variable's ("shadowed"): every read of
//     the name gives the automatic value while the automatic is set, which
//     it is from the moment the row sets it (_N_ and _ERROR_ first, then IN=,
//     INDSNAME=, END=, then RETAIN restores, then the FIRST./LAST. flags one
//     BY name at a time); what the program writes stays in the variable;
//   - blank names (that trim to nothing): reading or writing one fails with
//     the row view's message, where and when the general loop's read or
//     write fails.
// Writes FrameStep's texts, variables, automatics, RETAIN lists, BY entries
// and the operations of blank writes; may touch nothing else.
#include <iterator>
#include <string>
#include <string_view>

#include "row_view/name_key.h"
#include "runtime/frame/compiler.h"

namespace tarnvel::frame {

const std::string* Compiler::text(std::string message) { return &step.texts.emplace_back(std::move(message)); }

// What the row view says of a blank name: `alias` is the name as the read
// passed it (a write passes its key, which is empty).
std::string Compiler::blank_name_message(std::string_view alias) {
  return "invalid logical column alias '" + std::string(alias) + "': logical name must not be empty";
}

// The variable every blank name writes: bound in no source and shown by no
// output; the writes to it fail before anything reads it.
uint32_t Compiler::blank_variable() {
  if (blank == kNone) {
    step.variables.emplace_back().written = true;
    blank = static_cast<uint32_t>(step.variables.size() - 1);
  }
  return blank;
}

// An IN=, END= or INDSNAME= variable with a blank name: setting it fails on
// every source's first row, before RETAIN (all with the same message: the
// row view names the key). Its slot is written by nothing that reads it.
uint32_t Compiler::blank_automatic() {
  if (!step.row_failure) step.row_failure = blank_name_message("");
  step.automatics.emplace_back();
  return static_cast<uint32_t>(step.automatics.size() - 1);
}

// Whether the row sets this automatic variable before RETAIN restores.
bool Compiler::set_before_retain(uint32_t automatic) const {
  if (automatic == step.auto_n || automatic == step.auto_error || automatic == step.indsname_auto ||
      automatic == step.end_auto)
    return true;
  for (uint32_t in_var : step.in_var_autos)
    if (automatic == in_var) return true;
  return false;
}

// The automatic variable of `key` when it is set by the time BY name `by`'s
// flags are computed: set before RETAIN, or a flag of an earlier BY name.
uint32_t Compiler::automatic_set_before_by(std::string_view key, size_t by) const {
  auto found = step.automatic_index.find(std::string(key));
  if (found == step.automatic_index.end()) return kNone;
  const uint32_t automatic = found->second;
  if (set_before_retain(automatic)) return automatic;
  for (size_t i = 0; i < by; ++i) {
    const FrameStep::ByFlags& earlier = step.by[i];
    if (automatic == earlier.first_lower || automatic == earlier.first_upper || automatic == earlier.last_lower ||
        automatic == earlier.last_upper)
      return automatic;
  }
  return kNone;
}

// RETAIN of a name whose key is an automatic variable's. An automatic set
// before RETAIN is never missing there, so nothing is restored, and what is
// saved is never read: the entry does nothing. A FIRST./LAST. flag is set
// after RETAIN: the name is restored like any other when it is missing, but
// what is saved (after the statements, for every row that ran them) is the
// flag, which every read of the name gives. A variable of no name, bound
// nowhere, takes the flag as the statements begin (the program cannot
// change a flag) and is retained in the entry's place.
void Compiler::shadowed_retain(uint32_t variable, uint32_t entry, std::string_view key, uint32_t position) {
  const uint32_t automatic = step.automatic_index.at(std::string(key));
  if (set_before_retain(automatic)) return;
  step.variables.emplace_back().written = true;
  const uint32_t mirror = static_cast<uint32_t>(step.variables.size() - 1);
  step.retain_variables.push_back(mirror);
  step.retain_entries.push_back(entry);
  step.retain_positions.push_back(position);
  step.shadowed_retains.push_back(FrameStep::ShadowedRetain{variable, mirror, automatic});
}

// A BY name whose key is an automatic variable's set by the time its flags
// are computed compares that value with the neighbouring rows' source
// values (set_shadowed_by_flags); one set later is compared as a column.
void Compiler::shadowed_by(size_t by) {
  FrameStep::ByFlags& flags = step.by[by];
  flags.here_automatic = automatic_set_before_by(step.variables[flags.variable].key, by);
}

// Writes to blank names fail once their value is computed: an assignment
// (its value evaluated first), a SUM statement (its increment evaluated and
// converted first, and the message names the target as written: the SUM
// statement looks its target up by it), a DO loop's first pass.
void Compiler::blank_writes(Block& block) {
  auto is_blank = [&](uint32_t variable) { return variable != kNone && variable == blank; };
  const std::string* write_failure = nullptr;
  auto written = [&]() {
    if (write_failure == nullptr) write_failure = text(blank_name_message(""));
    return write_failure;
  };
  for (Op& op : block) {
    switch (op.kind) {
      case Op::Kind::Assign:
        if (is_blank(op.target)) {
          op.kind = Op::Kind::Special;
          op.message = written();
        }
        break;
      case Op::Kind::Sum: {
        const auto& target = std::get<RuntimeNameTarget>(op.sum->target);
        if (is_blank(target.frame_variable)) {
          op.kind = Op::Kind::Special;
          op.message = text(blank_name_message(target.name));
        }
        break;
      }
      case Op::Kind::Loop:
        if (is_blank(op.loop->frame_loop_variable)) op.message = written();
        break;
      default: break;
    }
    for (Branch& branch : op.branches) blank_writes(branch.body);
    blank_writes(op.body);
  }
}

// The operations these rules add to the program: blank writes turned into
// failures, and the flags' copies for RETAIN first.
void Compiler::name_rule_operations() {
  blank_writes(step.program);
  Block copies;
  for (const FrameStep::ShadowedRetain& retain : step.shadowed_retains) {
    Node flag;
    flag.op = NodeOp::Automatic;
    flag.a = retain.automatic;
    classify(flag);
    Op& copy = copies.emplace_back();
    copy.kind = Op::Kind::Special;
    copy.target = retain.mirror;
    copy.root = add_node(std::move(flag));
  }
  step.program.insert(step.program.begin(), std::make_move_iterator(copies.begin()),
                      std::make_move_iterator(copies.end()));
}

// Every variable whose key is an automatic variable's: the value its reads
// give (SUM's base).
void Compiler::shadows() {
  for (Variable& v : step.variables) {
    if (v.key.empty()) continue;
    auto found = step.automatic_index.find(v.key);
    if (found != step.automatic_index.end()) v.shadow = found->second;
  }
}

}  // namespace tarnvel::frame
