// The runner's tapes and chunk kernels: number() of a pure node, a tape's
// shapes for one row (two leaves, a chain, the long tape on a stack),
// comparisons of plain numbers, and fill_chunk(), which runs a batched
// tape over a chunk of rows at once. The leaves, two leaves and a batched
// tape's row are inline in runner.h. Reads the frame; writes only the
// batched entries' values and chunk stacks.
#include <algorithm>
#include <cstring>

#include "runtime/frame/runner.h"

namespace tarnvel::frame {

// A pure node as a plain number: Number (in `out`) when it is a float or
// an integer that converts exactly, Missing, or Other for anything else
// (texts, dates, booleans, comparisons...), which evaluate() then works
// out in full. Arithmetic on plain numbers has no failure and no message,
// so computing it here gives exactly what evaluate() would.
NumberForm FrameRunner::number(uint32_t index, double& out) {
  const Node& node = step.nodes[index];
  if (node.arithmetic && node.tape_end != node.tape_begin) return run_tape(node, out);
  switch (node.op) {
    case NodeOp::Literal:
    case NodeOp::Variable:
    case NodeOp::Automatic: return leaf_number(node, out);
    case NodeOp::Negate: {
      const NumberForm form = number(node.a, out);
      out = -out;
      return form;
    }
    case NodeOp::Binary: {
      if (!node.arithmetic) return NumberForm::Other;
      double x = 0, y = 0;
      const NumberForm left = operand_number(node.a, x);
      if (left == NumberForm::Other) return NumberForm::Other;
      const NumberForm right = operand_number(node.b, y);
      if (right == NumberForm::Other) return NumberForm::Other;
      if (left == NumberForm::Missing || right == NumberForm::Missing) return NumberForm::Missing;
      out = arithmetic(node.binary, x, y);
      return NumberForm::Number;
    }
    // Evaluated in full: calls, texts and the exact road; array elements
    // and other rows, which a tape reads where the node has one.
    case NodeOp::Not:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow:
    case NodeOp::Element:
    case NodeOp::ArrayCall:
    case NodeOp::Dim:
    case NodeOp::Vname: break;
  }
  return NumberForm::Other;
}

// number() with the leaves read in place, as operand() does.
inline NumberForm FrameRunner::operand_number(uint32_t index, double& out) {
  const Node& node = step.nodes[index];
  if (node.op == NodeOp::Literal || node.op == NodeOp::Variable || node.op == NodeOp::Automatic)
    return leaf_number(node, out);
  return number(index, out);
}

// run_tape() of a tape that is not read from a chunk: two leaves and an
// operator, a chain through an accumulator, or the long tape on a stack.
NumberForm FrameRunner::run_row_tape(const Node& node, double& out) {
  const NumberStep* s = step.tape.data() + node.tape_begin;
  if (node.shape == Node::TapeShape::TwoLeaves) return two_leaves<true>(s, out);
  if (node.shape == Node::TapeShape::Chain) {
    // ((l0 op l1) op l2) ...: an accumulator instead of a stack.
    const NumberStep* const end = step.tape.data() + node.tape_end;
    double acc = 0;
    NumberForm form = tape_leaf<true>(*s, acc);
    if (form == NumberForm::Other) return NumberForm::Other;
    bool missing = form == NumberForm::Missing;
    for (s += 1; s != end; s += 2) {
      double y = 0;
      form = tape_leaf<true>(s[0], y);
      if (form == NumberForm::Other) return NumberForm::Other;
      if (form == NumberForm::Missing) missing = true;
      if (!missing) acc = arithmetic(s[1].binary, acc, y);
    }
    if (missing) return NumberForm::Missing;
    out = acc;
    return NumberForm::Number;
  }
  if (node.shape == Node::TapeShape::Lagged) return run_lagged_tape(node, out);  // run_calls.cpp
  return run_long_tape(node, out);
}

[[gnu::noinline]] NumberForm FrameRunner::run_long_tape(const Node& node, double& out) {
  double stack[kMaxTapeDepth];
  bool missing[kMaxTapeDepth];
  size_t top = 0;
  const NumberStep* s = step.tape.data() + node.tape_begin;
  const NumberStep* const end = step.tape.data() + node.tape_end;
  for (; s != end; ++s) {
    switch (s->code) {
      case NumberStep::Code::Constant:
        if (s->form == NumberForm::Other) return NumberForm::Other;
        stack[top] = s->number;
        missing[top++] = s->form == NumberForm::Missing;
        break;
      case NumberStep::Code::Variable: {
        const NumberForm form = variable_number(step.variables[s->index], s->form, stack[top]);
        if (form == NumberForm::Other) return NumberForm::Other;
        missing[top++] = form == NumberForm::Missing;
        break;
      }
      case NumberStep::Code::OtherRow: {
        const NumberForm form = other_row_number(step.other_rows[s->index], stack[top]);
        if (form == NumberForm::Other) return NumberForm::Other;
        missing[top++] = form == NumberForm::Missing;
        break;
      }
      case NumberStep::Code::Lag: return NumberForm::Other;  // only on lagged tapes (run_lagged_tape)
      case NumberStep::Code::Automatic: {
        const RuntimeValue& value = step.automatics[s->index];
        if (plain_number(value, stack[top])) {
          missing[top++] = false;
        } else if (value.is_null()) {
          missing[top++] = true;
        } else {
          return NumberForm::Other;
        }
        break;
      }
      case NumberStep::Code::Element: {
        const NumberForm form = element_leaf(*s, stack[top]);
        if (form == NumberForm::Other) return NumberForm::Other;
        missing[top++] = form == NumberForm::Missing;
        break;
      }
      case NumberStep::Code::Negate: stack[top - 1] = -stack[top - 1]; break;
      case NumberStep::Code::Binary:
        --top;
        if (missing[top]) {
          missing[top - 1] = true;
        } else if (!missing[top - 1]) {
          stack[top - 1] = arithmetic(s->binary, stack[top - 1], stack[top]);
        }
        break;
      case NumberStep::Code::Compare: {
        // Last on a comparison's tape: 0 or 1 in `out`, or Other when
        // the comparison needs the full evaluation.
        if (missing[0] || missing[1]) return NumberForm::Other;
        const int truth = compare_plain(s->binary, stack[0], stack[1]);
        if (truth < 0) return NumberForm::Other;
        out = truth;
        return NumberForm::Number;
      }
    }
  }
  out = stack[0];
  return missing[0] ? NumberForm::Missing : NumberForm::Number;
}

// A literal, a name or an automatic variable as a plain number; any other
// node gives Other (number() reads no other leaf in place).
inline NumberForm FrameRunner::leaf_number(const Node& node, double& out) {
  switch (node.op) {
    case NodeOp::Literal: out = node.literal_number; return node.literal_form;
    case NodeOp::Variable:
      return variable_number(step.variables[node.a],
                             node.fallback.is_null() ? NumberForm::Missing : NumberForm::Other, out);
    case NodeOp::Automatic: {
      const RuntimeValue& value = step.automatics[node.a];
      if (plain_number(value, out)) return NumberForm::Number;
      return value.is_null() ? NumberForm::Missing : NumberForm::Other;
    }
    case NodeOp::Not:
    case NodeOp::Negate:
    case NodeOp::Binary:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow:
    case NodeOp::Element:
    case NodeOp::ArrayCall:
    case NodeOp::Dim:
    case NodeOp::Vname: break;
  }
  return NumberForm::Other;
}

// A pure comparison of plain numbers: 0 or 1, or -1 when it needs the
// full evaluation (other kinds, missing values, NaN).
int FrameRunner::compare_numbers(const Node& node) {
  double x = 0, y = 0;
  if (node.tape_end != node.tape_begin) {
    // Two leaves read in place, without run_tape()'s call.
    const NumberForm form = node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone
                                ? two_leaves<true>(step.tape.data() + node.tape_begin, x)
                                : run_tape(node, x);
    return form == NumberForm::Number ? static_cast<int>(x) : -1;
  }
  if (operand_number(node.a, x) != NumberForm::Number || operand_number(node.b, y) != NumberForm::Number) return -1;
  return compare_plain(node.binary, x, y);
}

// Runs `batched`'s tape over the rows of the batch from the current one,
// each step over the whole chunk, with run_tape's rules row by row: a
// name or constant gives Number, Missing or Other; an operator takes the
// larger form of its operands (Other over Missing over Number) and
// computes the numbers; a comparison of two numbers gives 0 or 1.
[[gnu::noinline]] void FrameRunner::fill_chunk(FrameStep::Batched& batched) {
  constexpr int64_t kRows = FrameStep::kChunkRows;
  const Node& node = step.nodes[batched.node];
  const int64_t first = step.row_in_batch;
  const int64_t n = std::min<int64_t>(kRows, static_cast<int64_t>(step.batch_end - step.row));
  double* const values = step.chunk_values.data();
  uint8_t* const forms = step.chunk_forms.data();
  size_t top = 0;
  // A lane of the stack that no row can give as a plain number.
  auto push_other = [&](double* v, uint8_t* f) {
    std::fill(v, v + n, 0.0);
    std::fill(f, f + n, static_cast<uint8_t>(NumberForm::Other));
    ++top;
  };
  for (uint32_t t = node.tape_begin; t < node.tape_end; ++t) {
    const NumberStep& s = step.tape[t];
    double* v = values + top * kRows;
    uint8_t* f = forms + top * kRows;
    switch (s.code) {
      case NumberStep::Code::Constant:
        std::fill(v, v + n, s.number);
        std::fill(f, f + n, static_cast<uint8_t>(s.form));
        ++top;
        break;
      case NumberStep::Code::Variable: {
        const NumericColumn& column = s.column;
        const int64_t base = column.offset + first;
        // The buffers may lie at any address (the C data interface allows
        // it): read by bytes, never through a double* or int64_t*.
        switch (column.kind) {
          case NumericColumn::Kind::Float64:
            arrow_c::load_run(column.values, base, n, v);
            std::fill(f, f + n, static_cast<uint8_t>(NumberForm::Number));
            break;
          case NumericColumn::Kind::Int64:
            for (int64_t i = 0; i < n; ++i) {
              const auto x = arrow_c::load<int64_t>(column.values, base + i);
              v[i] = static_cast<double>(x);
              f[i] = static_cast<uint8_t>(x < -kExactIntegerLimit || x > kExactIntegerLimit ? NumberForm::Other
                                                                                           : NumberForm::Number);
            }
            break;
          case NumericColumn::Kind::None: push_other(v, f); continue;  // never active (enter_batch)
        }
        if (column.validity != nullptr) {
          for (int64_t i = 0; i < n; ++i)
            if (!arrow_c::bit_is_set(column.validity, base + i)) f[i] = static_cast<uint8_t>(NumberForm::Missing);
        }
        ++top;
        break;
      }
      case NumberStep::Code::OtherRow:
        fill_other_row_chunk(step.other_rows[s.index], first, n, v, f);
        ++top;
        break;
      // Never on a batched tape (batch_tapes() leaves such tapes to the
      // rows); a lane of Other would send each row to the evaluation in full.
      case NumberStep::Code::Automatic:
      case NumberStep::Code::Lag:
      case NumberStep::Code::Element: push_other(v, f); break;
      case NumberStep::Code::Negate:
        v -= kRows;
        for (int64_t i = 0; i < n; ++i) v[i] = -v[i];
        break;
      case NumberStep::Code::Binary: {
        --top;
        double* l = values + (top - 1) * kRows;
        const double* r = values + top * kRows;
        uint8_t* lf = forms + (top - 1) * kRows;
        const uint8_t* rf = forms + top * kRows;
        for (int64_t i = 0; i < n; ++i) lf[i] = std::max(lf[i], rf[i]);
        switch (s.binary) {
          // + and * with the left operand's NaN first, as one row gives it
          // (a vector loop of the compiler's may swap their operands).
          case BinaryOperator::Add: rows_in_order<false>(l, r, l, n); break;
          case BinaryOperator::Subtract: for (int64_t i = 0; i < n; ++i) l[i] = l[i] - r[i]; break;
          case BinaryOperator::Multiply: rows_in_order<true>(l, r, l, n); break;
          case BinaryOperator::Divide: for (int64_t i = 0; i < n; ++i) l[i] = l[i] / r[i]; break;
          case BinaryOperator::Power:
          case BinaryOperator::Modulo:
            for (int64_t i = 0; i < n; ++i)
              if (lf[i] == static_cast<uint8_t>(NumberForm::Number)) l[i] = arithmetic(s.binary, l[i], r[i]);
            break;
          // Never a Binary step: comparisons end their tapes as Compare.
          case BinaryOperator::And:
          case BinaryOperator::Or:
          case BinaryOperator::Equal:
          case BinaryOperator::NotEqual:
          case BinaryOperator::Greater:
          case BinaryOperator::GreaterEqual:
          case BinaryOperator::Less:
          case BinaryOperator::LessEqual:
            std::fill(lf, lf + n, static_cast<uint8_t>(NumberForm::Other));
            break;
        }
        break;
      }
      case NumberStep::Code::Compare:
        for (int64_t i = 0; i < n; ++i) {
          int truth = -1;
          if (forms[i] == static_cast<uint8_t>(NumberForm::Number) &&
              forms[kRows + i] == static_cast<uint8_t>(NumberForm::Number))
            truth = compare_plain(s.binary, values[i], values[kRows + i]);
          if (truth < 0) {
            forms[i] = static_cast<uint8_t>(NumberForm::Other);
          } else {
            values[i] = truth;
          }
        }
        top = 1;
        break;
    }
  }
  std::memcpy(batched.values.data(), values, static_cast<size_t>(n) * sizeof(double));
  std::memcpy(batched.forms.data(), forms, static_cast<size_t>(n));
  batched.start = first;
  batched.end = first + n;
}

}  // namespace tarnvel::frame
