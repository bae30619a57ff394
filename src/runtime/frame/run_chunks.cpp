// The runner's side of straight-line statements a chunk of rows at a time
// (chunk_program.h): whether the batch just entered can run them, each
// chunk's tapes run a step at a time over its rows, conditions as masks,
// and the rows that reach the implicit output appended column by column.
// A row whose statements meet a value that is not a plain number or
// missing is marked for the per-row path, which run_source() runs in its
// place, in row order; every other row of the chunk is finished here, with
// exactly the values, types and output the per-row path would give it.
// Writes FrameStep::chunks, the output collectors (directly and through
// the deferred rows and emit()), the FIRSTOBS=/OBS= counter, the row
// counter and, for rows emitted through emit(), the written variables.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/frame/runner.h"
#include "runtime/row_output.h"
#include "source_view/source_view.h"

// The loops over a chunk's rows read and write each row on its own (an
// output may be one of the inputs, row for row): vectorisable. (clang's
// counterpart warns wherever it cannot vectorise, as in the sanitised
// builds, so it is left out.)
#if defined(__GNUC__) && !defined(__clang__)
#define TV_EACH_ROW _Pragma("GCC ivdep")
#else
#define TV_EACH_ROW
#endif

namespace tarnvel::frame {

namespace {

constexpr int64_t kRows = ChunkProgram::kRows;
constexpr uint8_t kNumber = static_cast<uint8_t>(NumberForm::Number);
constexpr uint8_t kMissing = static_cast<uint8_t>(NumberForm::Missing);
constexpr uint8_t kOther = static_cast<uint8_t>(NumberForm::Other);

// A value over the chunk: per row (values, forms and which rows hold an
// integer), or one constant for every row.
struct Lane {
  const double* v = nullptr;
  const uint8_t* f = nullptr;
  const uint8_t* integer = nullptr;  // null: no row
  double c = 0;
  uint8_t cf = kNumber;
  bool c_integer = false;
  bool scalar() const { return v == nullptr; }
  double value(int64_t i) const { return v != nullptr ? v[i] : c; }
  uint8_t form(int64_t i) const { return f != nullptr ? f[i] : cf; }
};

Lane constant(double x, uint8_t form, bool integer = false) {
  Lane lane;
  lane.c = x;
  lane.cf = form;
  lane.c_integer = integer;
  return lane;
}

// out = op(l, r) row by row; the form is the larger of the operands'
// (Other over Missing over Number), as run_tape() gives it.
template <typename Op>
void arithmetic_rows(const Lane& l, const Lane& r, double* out, uint8_t* out_f, int64_t n, Op op) {
  const double* lv = l.v;
  const double* rv = r.v;
  const uint8_t* lf = l.f;
  const uint8_t* rf = r.f;
  if (l.scalar()) {
    const double c = l.c;
    const uint8_t cf = l.cf;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = op(c, rv[i]);
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(cf, rf[i]);
  } else if (r.scalar()) {
    const double c = r.c;
    const uint8_t cf = r.cf;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = op(lv[i], c);
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(lf[i], cf);
  } else {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = op(lv[i], rv[i]);
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(lf[i], rf[i]);
  }
}

void arithmetic_rows(BinaryOperator op, const Lane& l, const Lane& r, double* out, uint8_t* out_f, int64_t n) {
  switch (op) {
    case BinaryOperator::Add: return arithmetic_rows(l, r, out, out_f, n, [](double x, double y) { return x + y; });
    case BinaryOperator::Subtract:
      return arithmetic_rows(l, r, out, out_f, n, [](double x, double y) { return x - y; });
    case BinaryOperator::Multiply:
      return arithmetic_rows(l, r, out, out_f, n, [](double x, double y) { return x * y; });
    case BinaryOperator::Divide: return arithmetic_rows(l, r, out, out_f, n, [](double x, double y) { return x / y; });
    default:
      return arithmetic_rows(l, r, out, out_f, n, [op](double x, double y) { return arithmetic(op, x, y); });
  }
}

// compare_plain() of two plain numbers for each row as a code: bit 0 the
// truth, bit 1 set where an ordering meets NaN (the full evaluation then
// decides). Doubles in, bytes out, in a loop of its own so that the loops
// over the codes and forms are over bytes only.
constexpr uint8_t kTrue = 1, kUnordered = 2;

template <bool kOrdering, typename Compare>
void compare_codes(const double* x, const double* y, int64_t n, uint8_t* code, Compare compare) {
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const bool unordered = kOrdering && (std::isnan(x[i]) || std::isnan(y[i]));
    code[i] = static_cast<uint8_t>(static_cast<uint8_t>(compare(x[i], y[i])) | (unordered ? kUnordered : 0));
  }
}

void compare_codes(BinaryOperator op, const double* x, const double* y, int64_t n, uint8_t* code) {
  switch (op) {
    case BinaryOperator::Equal:
      return compare_codes<false>(x, y, n, code, [](double a, double b) { return std::fabs(a - b) < kEqualityTolerance; });
    case BinaryOperator::NotEqual:
      return compare_codes<false>(x, y, n, code,
                                  [](double a, double b) { return !(std::fabs(a - b) < kEqualityTolerance); });
    case BinaryOperator::Greater: return compare_codes<true>(x, y, n, code, [](double a, double b) { return a > b; });
    case BinaryOperator::GreaterEqual:
      return compare_codes<true>(x, y, n, code, [](double a, double b) { return a >= b; });
    case BinaryOperator::Less: return compare_codes<true>(x, y, n, code, [](double a, double b) { return a < b; });
    default: return compare_codes<true>(x, y, n, code, [](double a, double b) { return a <= b; });
  }
}

// Per byte of a validity bitmap: 0xFF in each byte lane whose bit is set.
struct PresentLanes {
  uint64_t lanes[256] = {};
  constexpr PresentLanes() {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned k = 0; k < 8; ++k)
        if ((byte >> k) & 1u) lanes[byte] |= uint64_t{0xFF} << (8 * k);
  }
};
constexpr PresentLanes kPresentLanes;

// forms[i] = Missing where bit `from + i` of the validity bitmap is clear.
void mark_missing(const uint8_t* validity, int64_t from, int64_t n, uint8_t* forms) {
  int64_t i = 0;
  auto one = [&](int64_t k) {
    if (!arrow_c::bit_is_set(validity, from + k)) forms[k] = kMissing;
  };
  if constexpr (std::endian::native == std::endian::little) {
    // A byte of the bitmap at a time: lane k of the forms' word is row k.
    for (; i < n && ((from + i) & 7) != 0; ++i) one(i);
    constexpr uint64_t kMissingLanes = 0x0101010101010101ULL * kMissing;
    for (; i + 8 <= n; i += 8) {
      const uint64_t present = kPresentLanes.lanes[validity[(from + i) >> 3]];
      uint64_t word;
      std::memcpy(&word, forms + i, 8);
      word = (word & present) | (kMissingLanes & ~present);
      std::memcpy(forms + i, &word, 8);
    }
  }
  for (; i < n; ++i) one(i);
}

// Reads `n` rows from `first` of an int64 or float64 column as tape leaves
// read them: an integer beyond 2^53 is Other, a null Missing.
void load_column(const ChunkProgram::Column& column, int64_t first, int64_t n, double* v, uint8_t* f) {
  const int64_t base = column.offset + first;
  if (column.kind == ChunkProgram::Column::Kind::Float64) {
    std::memcpy(v, static_cast<const double*>(column.values) + base, static_cast<size_t>(n) * sizeof(double));
    std::memset(f, kNumber, static_cast<size_t>(n));
  } else {
    const int64_t* integers = static_cast<const int64_t*>(column.values) + base;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const int64_t x = integers[i];
      v[i] = static_cast<double>(x);
      // |x| > 2^53, without the overflow of negating INT64_MIN.
      const bool beyond = static_cast<uint64_t>(x) + static_cast<uint64_t>(kExactIntegerLimit) >
                          2 * static_cast<uint64_t>(kExactIntegerLimit);
      f[i] = beyond ? kOther : kNumber;
    }
  }
  if (column.validity != nullptr) mark_missing(column.validity, base, n, f);
}

bool all_present(const uint8_t* validity, int64_t from, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (!arrow_c::bit_is_set(validity, from + i)) return false;
  return true;
}

// The chunk's statements, run over its rows.
struct ChunkRun {
  FrameStep& step;
  ChunkProgram& chunks;
  // The chunk's rows and their status. Each member function reads them
  // into locals (n, status): with -fno-strict-aliasing a byte store could
  // change the members, which would keep the row loops from vectorising.
  const int64_t rows_;
  uint8_t* const status_;
  // Per slot, where its values, forms and integers are read this chunk.
  std::vector<const double*>& lane_values;
  std::vector<const uint8_t*>& lane_forms;
  std::vector<const uint8_t*>& lane_integers;
  // No row has left the statements yet (none dropped or sent to the
  // per-row path): an assignment outside IF bodies then writes every row.
  bool clean = true;
  // The tapes' stack of lanes, as deep as the deepest tape.
  std::vector<Lane> stack;

  // Whether row i runs the statements of a block with `mask`.
  bool runs(const uint8_t* mask, int64_t i) const {
    return status_[i] == ChunkProgram::kEmitted && (mask == nullptr || mask[i] != 0);
  }

  // A slot's lane as a name or an element reads it; `unbound`: the form of
  // a name no source binds.
  Lane slot_lane(uint32_t slot, uint8_t unbound) const {
    const ChunkProgram::Column& column = chunks.columns[slot];
    if (!chunks.slots[slot].written && column.kind == ChunkProgram::Column::Kind::Missing) return constant(0, kMissing);
    if (column.kind == ChunkProgram::Column::Kind::Unbound) return constant(0, unbound);
    Lane lane;
    lane.v = lane_values[slot];
    lane.f = lane_forms[slot];
    lane.integer = lane_integers[slot];
    return lane;
  }

  // The slot of the element that reference `index` picks on this
  // iteration of its loop.
  uint32_t element_slot(uint32_t index) const {
    const ChunkProgram::Element& element = chunks.element_refs[index];
    return element.slots[static_cast<size_t>(chunks.loops[element.loop].current - 1)];
  }

  // A tape's leaf: a constant, a name, an element (an absent one is
  // missing, as element_number() reads it) or dim().
  Lane leaf(const NumberStep& s) const {
    switch (s.code) {
      case NumberStep::Code::Variable: {
        Lane lane = slot_lane(chunks.slot_of[s.index], static_cast<uint8_t>(s.form));
        lane.integer = nullptr;
        return lane;
      }
      case NumberStep::Code::Element: {
        const ChunkProgram::Element& element = chunks.element_refs[s.index];
        if (element.dim) return constant(element.size, kNumber);
        Lane lane = slot_lane(element_slot(s.index), kMissing);
        lane.integer = nullptr;
        return lane;
      }
      default: return constant(s.number, static_cast<uint8_t>(s.form));
    }
  }

  // The node's tape over the chunk's rows. With `sides`, a comparison's
  // tape stops before the comparison and leaves its two operands there.
  Lane tape(const Node& node, Lane* sides = nullptr) {
    const int64_t n = rows_;
    if (stack.size() < chunks.depth) stack.resize(chunks.depth);
    size_t top = 0;
    double* const scratch_values = chunks.stack_values.data();
    uint8_t* const scratch_forms = chunks.stack_forms.data();
    for (uint32_t t = node.tape_begin; t < node.tape_end; ++t) {
      const NumberStep& s = step.tape[t];
      switch (s.code) {
        case NumberStep::Code::Constant:
        case NumberStep::Code::Variable:
        case NumberStep::Code::Element: stack[top++] = leaf(s); break;
        default: break;  // automatics, other rows: never on a chunk's tape
        case NumberStep::Code::Negate: {
          Lane& operand = stack[top - 1];
          if (operand.scalar()) {
            operand.c = -operand.c;
            break;
          }
          double* out = scratch_values + (top - 1) * kRows;
          uint8_t* out_f = scratch_forms + (top - 1) * kRows;
          const double* in = operand.v;
          TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = -in[i];
          if (out_f != operand.f) std::memcpy(out_f, operand.f, static_cast<size_t>(n));
          operand.v = out;
          operand.f = out_f;
          break;
        }
        case NumberStep::Code::Binary:
        case NumberStep::Code::Compare: {
          --top;
          const Lane l = stack[top - 1];
          const Lane r = stack[top];
          double* out = scratch_values + (top - 1) * kRows;
          uint8_t* out_f = scratch_forms + (top - 1) * kRows;
          if (s.code == NumberStep::Code::Compare) {
            if (sides != nullptr) {
              sides[0] = l;
              sides[1] = r;
              return Lane();
            }
            // The comparison as a value: 1 or 0, or Other.
            const Lane x = spread(l, 0), y = spread(r, 1);
            uint8_t* const code = chunks.codes.data();
            compare_codes(s.binary, x.v, y.v, n, code);
            for (int64_t i = 0; i < n; ++i) {
              out[i] = (code[i] & kTrue) != 0 ? 1.0 : 0.0;
              out_f[i] = (x.f[i] | y.f[i]) != kNumber || (code[i] & kUnordered) != 0 ? kOther : kNumber;
            }
          } else if (l.scalar() && r.scalar()) {
            stack[top - 1] = constant(arithmetic(s.binary, l.c, r.c), std::max(l.cf, r.cf));
            break;
          } else {
            arithmetic_rows(s.binary, l, r, out, out_f, n);
          }
          Lane lane;
          lane.v = out;
          lane.f = out_f;
          stack[top - 1] = lane;
          break;
        }
      }
    }
    return stack[0];
  }

  // The value of a node the compiler took (see ChunkCheck::value): as
  // evaluate() gives it, a name's value as it is (an integer column's
  // integers stay integers), a negation a float.
  Lane value(uint32_t index) {
    const int64_t n = rows_;
    const Node& node = step.nodes[index];
    if (node.arithmetic) return tape(node);
    switch (node.op) {
      case NodeOp::Literal:
        return constant(node.literal_number, static_cast<uint8_t>(node.literal_form),
                        node.literal->kind() == ValueKind::Integer);
      case NodeOp::Variable: {
        const uint32_t slot = chunks.slot_of[node.a];
        const ChunkProgram::Column& column = chunks.columns[slot];
        if (column.kind == ChunkProgram::Column::Kind::Unbound)
          return constant(0, node.fallback.is_null() ? kMissing : kOther);
        if (!chunks.slots[slot].written && column.kind == ChunkProgram::Column::Kind::Missing)
          return constant(0, kMissing);
        Lane lane;
        lane.v = lane_values[slot];
        lane.f = lane_forms[slot];
        lane.integer = lane_integers[slot];
        return lane;
      }
      case NodeOp::Element:
      case NodeOp::Dim: {
        // The element's value as it is (as a name's), dim() a float.
        const ChunkProgram::Element& element = chunks.element_refs[node.element];
        if (element.dim) return constant(element.size, kNumber);
        return slot_lane(element_slot(node.element), kMissing);
      }
      case NodeOp::Negate: {
        Lane operand = value(node.a);
        operand.integer = nullptr;
        operand.c_integer = false;
        if (operand.scalar()) {
          operand.c = -operand.c;
          return operand;
        }
        double* out = chunks.stack_values.data();
        uint8_t* out_f = chunks.stack_forms.data();
        const double* in = operand.v;
        TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = -in[i];
        if (out_f != operand.f) std::memcpy(out_f, operand.f, static_cast<size_t>(n));
        operand.v = out;
        operand.f = out_f;
        return operand;
      }
      default: return constant(0, kOther);  // not taken by the compiler
    }
  }

  // A constant lane spread over the rows (into spread buffer `k`).
  Lane spread(Lane lane, size_t k) {
    const int64_t n = rows_;
    if (!lane.scalar()) return lane;
    double* v = chunks.spread_values.data() + k * kRows;
    uint8_t* f = chunks.spread_forms.data() + k * kRows;
    std::fill(v, v + n, lane.c);
    std::fill(f, f + n, lane.cf);
    lane.v = v;
    lane.f = f;
    return lane;
  }

  // The rows of `mask` (every row running the statements when null) for
  // which the condition is not true are dropped, or, with `taken`, marked
  // there as those for which it is; the rows it cannot decide go to the
  // per-row path. As condition(): a comparison gives 0 or 1; a number is
  // true unless within 2^-52 of 0 (NaN is false); missing is false.
  void test(uint32_t index, const QuickTest* quick, const uint8_t* mask, uint8_t* taken) {
    const int64_t n = rows_;
    uint8_t* const status = status_;
    const Node& node = step.nodes[index];
    bool changed = false;
    auto decide = [&](int64_t i, bool other, bool truth) {
      const bool run = status[i] == ChunkProgram::kEmitted && (mask == nullptr || mask[i] != 0);
      const uint8_t decided =
          other ? ChunkProgram::kPerRow
                : (truth || taken != nullptr ? ChunkProgram::kEmitted : ChunkProgram::kDropped);
      changed |= run && decided != ChunkProgram::kEmitted;
      status[i] = run ? decided : status[i];
      if (taken != nullptr) taken[i] = run && !other && truth;
    };
    if (quick != nullptr && quick->missing != kNone && node.op == NodeOp::Call) {
      // missing() of a leaf: a plain number is not missing, a missing
      // value is; anything else takes the builtin, row by row.
      const uint8_t* const f = spread(leaf(step.tape[quick->missing]), 0).f;
      // Without a mask every row runs; without `taken`, the rows it would
      // mark go to a scratch buffer (no branch in the loop).
      const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();
      uint8_t* const marks = taken != nullptr ? taken : chunks.codes.data();
      const uint8_t keep = taken != nullptr;
      uint8_t left = 0;
      static_assert(ChunkProgram::kDropped == 0 && ChunkProgram::kEmitted == 1);
      TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
        const bool run = (status[i] == ChunkProgram::kEmitted) & (m[i] != 0);
        const uint8_t form = f[i];
        const uint8_t truth = form == kMissing;
        const uint8_t decided = form == kOther ? ChunkProgram::kPerRow : static_cast<uint8_t>(truth | keep);
        left |= static_cast<uint8_t>(run & (decided != ChunkProgram::kEmitted));
        status[i] = run ? decided : status[i];
        marks[i] = static_cast<uint8_t>(run & truth);
      }
      changed = left != 0;
    } else if (node.comparison) {
      Lane sides[2];
      tape(node, sides);
      const Lane x = spread(sides[0], 0), y = spread(sides[1], 1);
      uint8_t* const code = chunks.codes.data();
      compare_codes(step.tape[node.tape_end - 1].binary, x.v, y.v, n, code);
      const uint8_t* xf = x.f;
      const uint8_t* yf = y.f;
      if (mask == nullptr && taken == nullptr) {
        // A subsetting IF: bytes only.
        static_assert(kNumber == 0 && kTrue == ChunkProgram::kEmitted && ChunkProgram::kDropped == 0);
        uint8_t left = 0;
        TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
          const uint8_t other = static_cast<uint8_t>(xf[i] | yf[i] | (code[i] & kUnordered));
          const uint8_t decided = other != 0 ? ChunkProgram::kPerRow : static_cast<uint8_t>(code[i] & kTrue);
          const uint8_t was = status[i];
          const uint8_t now = was == ChunkProgram::kEmitted ? decided : was;
          left |= static_cast<uint8_t>(now ^ was);
          status[i] = now;
        }
        changed = left != 0;
      } else {
        for (int64_t i = 0; i < n; ++i)
          decide(i, (xf[i] | yf[i]) != kNumber || (code[i] & kUnordered) != 0, (code[i] & kTrue) != 0);
      }
    } else {
      const Lane c = spread(value(index), 0);
      TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
        const uint8_t form = c.f[i];
        decide(i, form == kOther, form == kNumber && std::fabs(c.v[i]) >= kTruthThreshold);
      }
    }
    if (changed) clean = false;
  }

  // `root`'s value to the slot on the rows that run the statement.
  void assign(uint32_t root, uint32_t slot, const uint8_t* mask) {
    const int64_t n = rows_;
    uint8_t* const status = status_;
    const Lane computed = value(root);
    const bool c_integer = computed.c_integer;
    const Lane value = spread(computed, 0);
    double* const values = chunks.values.data() + slot * kRows;
    uint8_t* const forms = chunks.forms.data() + slot * kRows;
    uint8_t* const set = chunks.set.data() + slot * kRows;
    uint8_t* const integers = chunks.integers.data() + slot * kRows;
    if (mask == nullptr && clean) {
      // Every row runs the assignment: unless a value needs the per-row
      // path, it is a copy.
      uint8_t other = 0;
      const uint8_t* const f = value.f;
      for (int64_t i = 0; i < n; ++i) other |= static_cast<uint8_t>(f[i] == kOther);
      if (other == 0) {
        if (values != value.v) {
          std::memcpy(values, value.v, static_cast<size_t>(n) * sizeof(double));
          std::memcpy(forms, value.f, static_cast<size_t>(n));
        }
        if (integers != value.integer) {
          if (value.integer != nullptr) {
            std::memcpy(integers, value.integer, static_cast<size_t>(n));
          } else {
            std::memset(integers, c_integer, static_cast<size_t>(n));
          }
        }
        std::memset(set, 1, static_cast<size_t>(n));
        return;
      }
    }
    const uint8_t* const from_integers =
        value.integer != nullptr ? value.integer : (c_integer ? chunks.ones.data() : chunks.zeros.data());
    const double* const from_values = value.v;
    const uint8_t* const from_forms = value.f;
    const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();  // no branch in the loop
    uint8_t changed = 0;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t form = from_forms[i];
      const bool run = (status[i] == ChunkProgram::kEmitted) & (m[i] != 0);
      const bool other = form == kOther;
      changed |= static_cast<uint8_t>(run & other);
      status[i] = run && other ? ChunkProgram::kPerRow : status[i];
      const bool write = run & !other;
      values[i] = write ? from_values[i] : values[i];
      forms[i] = write ? form : forms[i];
      integers[i] = write ? from_integers[i] : integers[i];
      set[i] |= static_cast<uint8_t>(write);
    }
    if (changed != 0) clean = false;
  }

  // A loop's counter set to `x` (a float, as the loop stores it) on the
  // rows that run the loop.
  void store_counter(uint32_t slot, double x, const uint8_t* mask) {
    const int64_t n = rows_;
    double* const values = chunks.values.data() + slot * kRows;
    uint8_t* const forms = chunks.forms.data() + slot * kRows;
    uint8_t* const set = chunks.set.data() + slot * kRows;
    uint8_t* const integers = chunks.integers.data() + slot * kRows;
    if (mask == nullptr && clean) {
      std::fill(values, values + n, x);
      std::memset(forms, kNumber, static_cast<size_t>(n));
      std::memset(integers, 0, static_cast<size_t>(n));
      std::memset(set, 1, static_cast<size_t>(n));
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      if (!runs(mask, i)) continue;
      values[i] = x;
      forms[i] = kNumber;
      integers[i] = 0;
      set[i] = 1;
    }
  }

  void block(const Block& body, const uint8_t* mask, size_t level) {
    const int64_t n = rows_;
    uint8_t* const status = status_;
    for (const Op& op : body) {
      switch (op.kind) {
        case Op::Kind::Assign: assign(op.root, chunks.slot_of[op.target], mask); break;
        case Op::Kind::AssignElement: assign(op.root, element_slot(op.target), mask); break;
        case Op::Kind::Subset: test(op.condition, &op.quick, mask, nullptr); break;
        case Op::Kind::Delete:
          for (int64_t i = 0; i < n; ++i) {
            if (runs(mask, i)) {
              status[i] = ChunkProgram::kDropped;
              clean = false;
            }
          }
          break;
        case Op::Kind::Chain: {
          uint8_t* const pending = chunks.masks.data() + 2 * level * kRows;
          uint8_t* const taken = pending + kRows;
          const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();
          uint8_t any_pending = 0;
          TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
            const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (m[i] != 0));
            pending[i] = run;
            any_pending |= run;
          }
          bool any = any_pending != 0;
          for (const Branch& branch : op.branches) {
            if (!any) break;
            if (branch.condition == kNone) {
              std::memcpy(taken, pending, static_cast<size_t>(n));
              std::memset(pending, 0, static_cast<size_t>(n));
            } else {
              test(branch.condition, &branch.quick, pending, taken);
              any_pending = 0;
              TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
                pending[i] &= static_cast<uint8_t>((taken[i] == 0) & (status[i] == ChunkProgram::kEmitted));
                any_pending |= pending[i];
              }
              any = any_pending != 0;
            }
            if (std::find(taken, taken + n, 1) != taken + n) block(branch.body, taken, level + 1);
          }
          break;
        }
        case Op::Kind::Loop: {
          ChunkProgram::Loop& loop = chunks.loops[op.chunk_loop];
          if (loop.last < loop.first) break;
          for (int64_t k = loop.first;; ++k) {
            // Once every row has left (deleted, or gone to the per-row
            // path), the iterations left have nothing to do.
            if (!clean) {
              bool any = false;
              for (int64_t i = 0; i < n && !any; ++i) any = runs(mask, i);
              if (!any) break;
            }
            loop.current = k;
            store_counter(loop.counter, static_cast<double>(k), mask);
            block(op.body, mask, level);
            if (k == loop.last) break;
          }
          break;
        }
        case Op::Kind::Array: {
          // The definition becomes current as define_array() makes it.
          bool any = false;
          for (int64_t i = 0; i < n; ++i) any |= runs(mask, i);
          ArrayName& array = step.arrays[op.target];
          if (!any || array.current == op.root) break;
          const ArrayDefinition& definition = step.array_definitions[op.root];
          array.current = op.root;
          array.slots = definition.slots.data();
          array.size = definition.slots.size();
          array.bound = static_cast<double>(array.size) + 1.0;
          break;
        }
        default: break;  // not in a chunked program
      }
    }
  }
};

}  // namespace

void FrameRunner::enter_chunk_batch() {
  ChunkProgram& chunks = step.chunks;
  chunks.start = chunks.end = 0;
  chunks.active = false;
  if (!chunks.enabled) return;
  if (step.batch == 0 && step.implicit_plan != kNone)
    chunks.reserved.assign(step.layout->targets[step.implicit_plan].columns.size(), 0);
  if (!step.layout->failure.empty()) return;
  if (step.implicit_plan != kNone) {
    // A column that fails to decode in this batch fails the row that
    // emits it: the per-row path gives that failure.
    const TargetColumns& columns = step.layout->targets[step.implicit_plan];
    if (columns.special) return;
    for (uint32_t variable : columns.variables)
      if (variable != kNone && step.variables[variable].base == VarState::Failing) return;
  }
  for (size_t s = 0; s < chunks.slots.size(); ++s) {
    const Variable& v = step.variables[chunks.slots[s].variable];
    ChunkProgram::Column& column = chunks.columns[s];
    column = ChunkProgram::Column();
    switch (v.base) {
      case VarState::Source: {
        const NumericColumn numeric =
            v.text == nullptr && !v.nested ? NumericColumn::of(v.column) : NumericColumn();
        if (numeric.kind == NumericColumn::Kind::None) {
          if (chunks.slots[s].read) return;  // the per-row path reads it
          column.kind = ChunkProgram::Column::Kind::Other;
          break;
        }
        column.kind = numeric.kind == NumericColumn::Kind::Int64 ? ChunkProgram::Column::Kind::Int64
                                                                 : ChunkProgram::Column::Kind::Float64;
        column.validity = numeric.validity;
        column.values = numeric.values;
        column.offset = numeric.offset;
        break;
      }
      case VarState::Placeholder: column.kind = ChunkProgram::Column::Kind::Missing; break;
      case VarState::Failing: return;  // read row by row, where it fails
      default: column.kind = ChunkProgram::Column::Kind::Unbound; break;
    }
  }
  chunks.active = true;
}

// Runs the statements over rows [first, first + n) of the batch.
static void compute_chunk(FrameStep& step, int64_t first, int64_t n) {
  ChunkProgram& chunks = step.chunks;
  chunks.start = first;
  chunks.end = first + n;
  for (size_t s = 0; s < chunks.slots.size(); ++s) {
    const ChunkProgram::Column& column = chunks.columns[s];
    double* const values = chunks.values.data() + s * kRows;
    uint8_t* const forms = chunks.forms.data() + s * kRows;
    uint8_t* const integers = chunks.integers.data() + s * kRows;
    chunks.lane_values[s] = values;
    chunks.lane_forms[s] = forms;
    const bool written = chunks.slots[s].written;
    const bool integer_column = column.kind == ChunkProgram::Column::Kind::Int64;
    chunks.lane_integers[s] = written ? integers : integer_column ? chunks.ones.data() : nullptr;
    if (written) {
      std::memset(chunks.set.data() + s * kRows, 0, static_cast<size_t>(n));
      std::memset(integers, integer_column, static_cast<size_t>(n));
    }
    switch (column.kind) {
      case ChunkProgram::Column::Kind::Float64:
        if (!written) {
          // Read in place.
          chunks.lane_values[s] = static_cast<const double*>(column.values) + column.offset + first;
          if (column.validity == nullptr || all_present(column.validity, column.offset + first, n)) {
            chunks.lane_forms[s] = chunks.number_forms.data();
            break;
          }
          std::memset(forms, kNumber, static_cast<size_t>(n));
          mark_missing(column.validity, column.offset + first, n, forms);
          break;
        }
        load_column(column, first, n, values, forms);
        break;
      case ChunkProgram::Column::Kind::Int64: load_column(column, first, n, values, forms); break;
      case ChunkProgram::Column::Kind::Missing: std::memset(forms, kMissing, static_cast<size_t>(n)); break;
      case ChunkProgram::Column::Kind::Other: std::memset(forms, kOther, static_cast<size_t>(n)); break;
      case ChunkProgram::Column::Kind::Unbound: break;  // read as each leaf's constant
    }
  }
  uint8_t* const status = chunks.status.data();
  std::memset(status, ChunkProgram::kEmitted, static_cast<size_t>(n));
  ChunkRun run{step, chunks, n, status, chunks.lane_values, chunks.lane_forms, chunks.lane_integers, true, {}};
  if (chunks.where != kNone) run.test(chunks.where, nullptr, nullptr, nullptr);
  run.block(step.program, nullptr, 0);
}

// The written variables as the per-row path leaves them after row `row`
// of the chunk.
static void load_row(FrameStep& step, int64_t row) {
  ChunkProgram& chunks = step.chunks;
  const int64_t i = row - chunks.start;
  for (size_t s = 0; s < chunks.slots.size(); ++s) {
    if (!chunks.slots[s].written) continue;
    Variable& v = step.variables[chunks.slots[s].variable];
    if (chunks.set[s * kRows + i] == 0) {
      v.state = v.base;
      continue;
    }
    if (chunks.forms[s * kRows + i] == kNumber) {
      const double x = chunks.values[s * kRows + i];
      if (chunks.integers[s * kRows + i] == 0) {
        store_number(v.value, x);
      } else if (auto* held = std::get_if<int64_t>(&v.value.v)) {
        *held = static_cast<int64_t>(x);
      } else {
        v.value.v.emplace<int64_t>(static_cast<int64_t>(x));
      }
    } else {
      copy_value(v.value, null_value());
    }
    v.state = VarState::Written;
  }
}

// Whether every column of the implicit output can take the chunk's rows
// here (the others are appended through emit(), row by row).
static bool appends_directly(const FrameStep& step, const TargetColumns& columns) {
  for (size_t i = 0; i < columns.variables.size(); ++i) {
    if (columns.variables[i] == kNone || (step.any_deferred && step.deferred[i])) continue;
    const Variable& v = step.variables[columns.variables[i]];
    if (v.base == VarState::Source && (v.nested || v.array == nullptr || v.direct == SourceReadCache::Kind::Decode))
      return false;
  }
  return true;
}

// A variable's cell as emit() appends it when the row did not write it.
static inline void append_unwritten(OutputColumn& column, const Variable& v, int64_t row) {
  switch (v.base) {
    case VarState::Source: {
      const int64_t element = (*v.array)->offset + row;
      if (!column.extend_run(*v.array, element, v.direct)) column.append_element(**v.array, element, v.direct);
      break;
    }
    case VarState::Placeholder: column.append(null_value()); break;
    default: column.append_null(); break;
  }
}

// The same for the rows `rows[0, count)`, a source column's at once.
// `elements_offset` is the array offset `chunks.elements` holds the rows'
// elements for (most columns of a batch share one): worked out once.
static void append_unwritten_rows(ChunkProgram& chunks, OutputColumn& column, const Variable& v, const int64_t* rows,
                                  size_t count, int64_t& elements_offset) {
  if (v.base != VarState::Source) {
    for (size_t k = 0; k < count; ++k) append_unwritten(column, v, rows[k]);
    return;
  }
  int64_t* elements = chunks.elements.data();
  const int64_t offset = (*v.array)->offset;
  if (offset != elements_offset) {
    for (size_t k = 0; k < count; ++k) elements[k] = offset + rows[k];
    elements_offset = offset;
  }
  column.append_elements(*v.array, elements, count, v.direct);
}

// The most rows one reservation makes room for: beyond it the buffers
// grow as they fill.
constexpr uint64_t kReservedRows = uint64_t{1} << 22;

// Gives output column `i` room for as many rows as the rest of the source
// may emit (and, for an unchanged text column, the bytes of its texts),
// once per source and column, as soon as the column has a form: appending
// a chunk's rows then never copies the buffers to grow them.
static void reserve_rows(FrameStep& step, size_t i, OutputColumn& column, const Variable* v, int64_t row,
                         double share) {
  ChunkProgram& chunks = step.chunks;
  if (i >= chunks.reserved.size() || chunks.reserved[i]) return;
  const ColumnForm form = column.form();
  if (form == ColumnForm::Undecided || form == ColumnForm::SourceRun || form == ColumnForm::Generic) return;
  chunks.reserved[i] = 1;
  const SourceView& view = *step.source_view;
  const uint64_t at = view.batch_starts[step.batch] + static_cast<uint64_t>(row);
  // As many rows as pass on the rows so far, and a little more: room
  // that stays empty costs nothing while it is not written, but not so
  // the huge pages the column asks for once it is a quarter full.
  const auto expected = [&](uint64_t all) {
    return std::min(static_cast<uint64_t>(static_cast<double>(all) * std::min(1.0, share * 1.125)) + kRows, all);
  };
  const uint64_t rows = std::min(expected(view.row_count - std::min(at, view.row_count)), kReservedRows);
  uint64_t bytes = 0;
  if (form == ColumnForm::Text && v != nullptr && v->base == VarState::Source && !v->nested) {
    for (size_t b = step.batch; b < view.batches.size() && bytes < (kReservedRows << 4); ++b) {
      if (v->slot >= view.batches[b].columns.size()) break;
      const arrow_c::ArrayData& array = *view.batches[b].columns[v->slot];
      if (!plain_text_type(array) || array.length == 0 || array.buffers.size() < 3 || array.buffers[1] == nullptr)
        continue;
      const int64_t first = array.offset, last = array.offset + array.length;
      const int64_t span = array.type->id == arrow_c::TypeId::Utf8
                               ? static_cast<const int32_t*>(array.buffers[1])[last] -
                                     static_cast<const int32_t*>(array.buffers[1])[first]
                               : static_cast<const int64_t*>(array.buffers[1])[last] -
                                     static_cast<const int64_t*>(array.buffers[1])[first];
      if (span > 0) bytes += static_cast<uint64_t>(span);
    }
  }
  column.reserve(static_cast<size_t>(rows), static_cast<size_t>(std::min(expected(bytes), kReservedRows << 4)));
}

// The rows `rows[0, count)` of the batch, which ran to their end, to the
// implicit output, as emit() would append them one by one.
static Status emit_rows(FrameRunner& runner, int64_t* rows, size_t count) {
  FrameStep& step = runner.step;
  if (step.implicit_plan == kNone || count == 0) return ok_status();
  TargetPlan& plan = step.plans[step.implicit_plan];
  const TargetColumns& columns = step.layout->targets[step.implicit_plan];
  ChunkProgram& chunks = step.chunks;
  if (!appends_directly(step, columns)) {
    const uint64_t batch_first = step.source_view->batch_starts[step.batch];
    for (size_t k = 0; k < count; ++k) {
      step.row = batch_first + static_cast<uint64_t>(rows[k]);
      step.row_in_batch = rows[k];
      load_row(step, rows[k]);
      TV_TRY_STATUS(runner.emit(step.implicit_plan));
    }
    return ok_status();
  }
  if (plan.counter != nullptr) {
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      if (*plan.counter < INT64_MAX) ++*plan.counter;
      if (in_output_window(*plan.counter, plan.firstobs, plan.obs)) rows[kept++] = rows[k];
    }
    count = kept;
    if (count == 0) return ok_status();
  }
  // The unchanged source columns wait as deferred ranges while the rows
  // they take may keep them runs of the input arrays. Rows with gaps
  // between them would end those runs anyway: then the columns take the
  // rows waiting and these now, like every other column.
  bool deferring = step.any_deferred;
  if (deferring && rows[count - 1] - rows[0] != static_cast<int64_t>(count) - 1) {
    TV_TRY_STATUS(runner.flush_deferred());
    deferring = false;
  }
  int64_t elements_offset = -1;  // none yet
  // The share of the rows here that reached the output.
  const double share = static_cast<double>(count) / static_cast<double>(rows[count - 1] - rows[0] + 1);
  try {
    if (deferring) step.deferred_rows.insert(step.deferred_rows.end(), rows, rows + count);
    for (size_t i = 0; i < columns.variables.size(); ++i) {
      if (deferring && step.deferred[i]) continue;
      OutputColumn& column = *columns.columns[i];
      const uint32_t index = columns.variables[i];
      reserve_rows(step, i, column, index == kNone ? nullptr : &step.variables[index], rows[0], share);
      if (index == kNone) {
        for (size_t k = 0; k < count; ++k) column.append_null();
        continue;
      }
      const Variable& v = step.variables[index];
      const uint32_t slot = chunks.slot_of[index];
      if (slot == kNone || !chunks.slots[slot].written) {
        append_unwritten_rows(chunks, column, v, rows, count, elements_offset);
        continue;
      }
      const double* values = chunks.values.data() + slot * kRows - chunks.start;
      const uint8_t* forms = chunks.forms.data() + slot * kRows - chunks.start;
      const uint8_t* set = chunks.set.data() + slot * kRows - chunks.start;
      const uint8_t* integers = chunks.integers.data() + slot * kRows - chunks.start;
      // A row that left a float64 source column unwritten shows its cell,
      // which the slot holds as it was read (load_column): once the
      // column holds numbers, append_element() appends it as a number.
      const bool cells = v.base == VarState::Source && v.direct == SourceReadCache::Kind::Float64 &&
                         chunks.columns[slot].kind == ChunkProgram::Column::Kind::Float64 &&
                         column.form() == ColumnForm::Number;
      // Numbers written (or such cells) on every row: at once.
      bool every_row = true;
      bool any_integer = false;
      for (size_t k = 0; k < count; ++k) any_integer |= integers[rows[k]] != 0;
      if (!chunks.slots[slot].always_written && !cells)
        for (size_t k = 0; k < count; ++k) every_row &= set[rows[k]] != 0;
      // Integer rows among them where the column holds floats already.
      if (every_row && (!any_integer || column.form() == ColumnForm::Number)) {
        // The unwritten rows' integer marks are clear (see compute_chunk);
        // an emitted row's form is a number or missing, a missing row's
        // form non-zero.
        static_assert(kNumber == 0);
        const double* numbers = values + rows[0];
        const uint8_t* missing = forms + rows[0];
        const uint8_t* marks = integers + rows[0];
        if (rows[count - 1] - rows[0] != static_cast<int64_t>(count) - 1) {
          double* gathered_numbers = chunks.numbers.data();
          uint8_t* gathered_missing = chunks.missing.data();
          uint8_t* gathered_marks = chunks.codes.data();
          for (size_t k = 0; k < count; ++k) {
            gathered_numbers[k] = values[rows[k]];
            gathered_missing[k] = forms[rows[k]];
            gathered_marks[k] = integers[rows[k]];
          }
          numbers = gathered_numbers;
          missing = gathered_missing;
          marks = gathered_marks;
        }
        if (!any_integer) {
          column.append_numbers(numbers, missing, count);
        } else {
          column.append_numbers(numbers, missing, marks, count);
        }
        continue;
      }
      for (size_t k = 0; k < count; ++k) {
        const int64_t row = rows[k];
        if (set[row] == 0) {
          append_unwritten(column, v, row);
        } else if (forms[row] != kNumber) {
          column.append(null_value());
        } else if (integers[row] != 0) {
          column.append_integer(static_cast<int64_t>(values[row]));
        } else {
          column.append_number(values[row]);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while collecting output rows");
  } catch (const std::length_error&) {
    return fail("out of memory while collecting output rows");
  }
  plan.collector->row_count += count;
  if (!deferring && step.any_deferred) {
    runner.choose_deferred();
  } else if (deferring && step.deferred_rows.size() >= kDeferredRows) {
    TV_TRY_STATUS(runner.flush_deferred());
    runner.choose_deferred();
  }
  return ok_status();
}

Result<uint64_t> FrameRunner::run_chunks(uint64_t row) {
  ChunkProgram& chunks = step.chunks;
  const uint64_t batch_first = step.source_view->batch_starts[step.batch];
  uint64_t at = row;
  while (at < step.batch_end) {
    const int64_t first = static_cast<int64_t>(at - batch_first);
    if (first < chunks.start || first >= chunks.end)
      compute_chunk(step, first, std::min<int64_t>(kRows, static_cast<int64_t>(step.batch_end - at)));
    // The rows from `first` that the chunk finished, up to the next one
    // the per-row path must run.
    const uint8_t* status = chunks.status.data() - chunks.start;
    int64_t* rows = chunks.rows.data();
    size_t count = 0;
    int64_t next = first;
    static_assert(ChunkProgram::kDropped == 0 && ChunkProgram::kEmitted == 1);
    for (; next < chunks.end && status[next] != ChunkProgram::kPerRow; ++next) {
      rows[count] = next;
      count += status[next];
    }
    TV_TRY_STATUS(emit_rows(*this, rows, count));
    row_counter += static_cast<uint64_t>(next - first);
    at += static_cast<uint64_t>(next - first);
    if (next < chunks.end) break;  // row `at` runs row by row
  }
  state.current_row = at == 0 ? 0 : at - 1;
  return at;
}

}  // namespace tarnvel::frame
