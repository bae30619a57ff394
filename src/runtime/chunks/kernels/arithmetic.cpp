// The chunk's arithmetic and conditions over lanes (kernels.h):
// operators on floats as run_tape() applies them, comparisons by the
// operators' rules for numbers and missing values, truth values, AND, OR,
// NOT and missing(), each a loop over the chunk's rows that the compiler
// vectorises. A lane whose forms are all numbers carries no form per row,
// so that columns without nulls cost no byte per row here. Reads lanes,
// writes only the buffers it is given.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "expressions/ordered_arithmetic.h"
#include "runtime/chunks/kernels/kernels.h"

namespace tarnvel::frame::chunk {

namespace {

using Many = ManyRows;
using One = OneRow;


// `n` bytes of `value` (no rows: none).
inline void fill_rows(uint8_t* at, int value, int64_t n) {
  if (n > 0) std::memset(at, value, static_cast<size_t>(n));
}

template <typename L, typename R, typename Op>
[[gnu::always_inline]] inline void apply_rows(L l, R r, double* out, int64_t n, Op op) {
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = op(l[i], r[i]);
}

template <typename Op>
[[gnu::always_inline]] inline void apply_lanes(const Lane& l, const Lane& r, double* out, int64_t n, Op op) {
  if (l.scalar()) {
    apply_rows(One{l.c}, Many{r.v}, out, n, op);
  } else if (r.scalar()) {
    apply_rows(Many{l.v}, One{r.c}, out, n, op);
  } else {
    apply_rows(Many{l.v}, Many{r.v}, out, n, op);
  }
}

// The larger of the two forms per row (Other over Missing over Number),
// into `out_f` unless a side's forms serve as they are. `r` is evaluated
// above `l`'s scratch lane: its per-row forms are copied, never lent.
[[gnu::always_inline]] inline void larger_forms(const Lane& l, const Lane& r, uint8_t* out_f, int64_t n, Lane& result) {
  result.f = nullptr;
  if (l.f == nullptr && r.f == nullptr) {
    result.cf = std::max(l.cf, r.cf);
  } else if (r.f == nullptr && r.cf == kNumber) {
    result.f = l.f;
  } else if (l.f == nullptr) {
    const uint8_t c = l.cf;
    const uint8_t* rf = r.f;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(c, rf[i]);
    result.f = out_f;
  } else if (r.f == nullptr) {
    const uint8_t c = r.cf;
    const uint8_t* lf = l.f;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(lf[i], c);
    result.f = out_f;
  } else {
    const uint8_t* lf = l.f;
    const uint8_t* rf = r.f;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(lf[i], rf[i]);
    result.f = out_f;
  }
}

// The comparison of two plain numbers (a missing value read as 0): bit 0
// the truth, bit 1 set where an ordering meets NaN.
template <bool kOrdering, typename L, typename R, typename Compare>
[[gnu::always_inline]] inline void compare_rows(L l, R r, uint8_t* t, uint8_t* unordered, int64_t n, Compare compare) {
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const double x = l[i], y = r[i];
    t[i] = static_cast<uint8_t>(compare(x, y));
    if constexpr (kOrdering) unordered[i] = static_cast<uint8_t>((x != x) | (y != y));
  }
}

// Both lanes' values with their missing rows read as 0 (a missing
// constant holds 0 already).
template <bool kOrdering, typename Compare>
[[gnu::always_inline]] inline void compare_lanes(const Lane& l, const Lane& r, uint8_t* t, uint8_t* unordered, int64_t n, Compare compare) {
  with_zeroed_rows(l, [&](auto left) {
    with_zeroed_rows(r, [&](auto right) { compare_rows<kOrdering>(left, right, t, unordered, n, compare); });
  });
}

// other[i] |= the form of `lane` on row i is Other.
[[gnu::always_inline]] inline void add_other_rows(const Lane& lane, uint8_t* other, int64_t n) {
  if (lane.f == nullptr) {
    if (lane.cf == kOther) fill_rows(other, 1, n);
    return;
  }
  const uint8_t* f = lane.f;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) other[i] |= static_cast<uint8_t>(f[i] == kOther);
}

[[gnu::always_inline]] inline bool may_be_other(const Lane& lane) { return lane.f != nullptr || lane.cf == kOther; }

}  // namespace

TV_KERNEL Lane arithmetic(BinaryOperator op, const Lane& l, const Lane& r, double* out, uint8_t* out_f, int64_t n) {
  Lane result;
  if (l.scalar() && r.scalar()) {
    return constant(tarnvel::frame::arithmetic(op, l.c, r.c), std::max(l.cf, r.cf));
  }
  larger_forms(l, r, out_f, n, result);
  if (result.f == nullptr && result.cf != kNumber) return constant(0, result.cf);
  switch (op) {
    case BinaryOperator::Add:
      apply_lanes(l, r, out, n, [](double x, double y) { return ordered_add(x, y); });
      break;
    case BinaryOperator::Subtract: apply_lanes(l, r, out, n, [](double x, double y) { return x - y; }); break;
    case BinaryOperator::Multiply:
      apply_lanes(l, r, out, n, [](double x, double y) { return ordered_multiply(x, y); });
      break;
    case BinaryOperator::Divide: apply_lanes(l, r, out, n, [](double x, double y) { return x / y; }); break;
    case BinaryOperator::Power:
      apply_lanes(l, r, out, n, [](double x, double y) { return tarnvel::frame::arithmetic(BinaryOperator::Power, x, y); });
      break;
    case BinaryOperator::Modulo:
      apply_lanes(l, r, out, n, [](double x, double y) { return tarnvel::frame::arithmetic(BinaryOperator::Modulo, x, y); });
      break;
    case BinaryOperator::And:
    case BinaryOperator::Or:
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::LessEqual:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Equal:
    case BinaryOperator::Greater:
    case BinaryOperator::Less: return constant(0, kOther);  // not arithmetic: never asked
  }
  result.v = out;
  result.ck = kFloat;
  return result;
}

TV_KERNEL Lane negate(const Lane& in, double* out, uint8_t* out_f, int64_t n) {
  if (in.scalar()) return constant(-in.c, in.cf);
  if (in.f == nullptr && in.cf != kNumber) return constant(0, in.cf);
  Lane result;
  result.f = in.f;
  const double* v = in.v;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = -v[i];
  result.v = out;
  return result;
}

TV_KERNEL Truth compare(BinaryOperator op, const Lane& l, const Lane& r, uint8_t* t, uint8_t* other, int64_t n) {
  const bool ordering = op != BinaryOperator::Equal && op != BinaryOperator::NotEqual;
  if (l.scalar() && r.scalar()) {
    // Both constant: one answer for every row.
    const double x = l.c, y = r.c;
    // A NaN in an ordering gives false here; the per-row path decides it.
    const bool truth = compare_plain(op, x, y) == 1;
    const bool undecided = l.cf == kOther || r.cf == kOther || (ordering && (std::isnan(x) || std::isnan(y)));
    fill_rows(t, truth ? 1 : 0, n);
    if (!undecided) return Truth{t, nullptr};
    fill_rows(other, 1, n);
    return Truth{t, other};
  }
  uint8_t* unordered = other;
  switch (op) {
    case BinaryOperator::Equal:
      compare_lanes<false>(l, r, t, unordered, n,
                            [](double a, double b) { return std::fabs(a - b) < kEqualityTolerance; });
      break;
    case BinaryOperator::NotEqual:
      compare_lanes<false>(l, r, t, unordered, n,
                            [](double a, double b) { return !(std::fabs(a - b) < kEqualityTolerance); });
      break;
    case BinaryOperator::Greater:
      compare_lanes<true>(l, r, t, unordered, n, [](double a, double b) { return a > b; });
      break;
    case BinaryOperator::GreaterEqual:
      compare_lanes<true>(l, r, t, unordered, n, [](double a, double b) { return a >= b; });
      break;
    case BinaryOperator::Less:
      compare_lanes<true>(l, r, t, unordered, n, [](double a, double b) { return a < b; });
      break;
    case BinaryOperator::LessEqual:
      compare_lanes<true>(l, r, t, unordered, n, [](double a, double b) { return a <= b; });
      break;
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Power:
    case BinaryOperator::Modulo:
    case BinaryOperator::And:
    case BinaryOperator::Or: fill_rows(t, 0, n); break;  // not a comparison: never asked
  }
  if (!ordering) {
    if (!may_be_other(l) && !may_be_other(r)) return Truth{t, nullptr};
    fill_rows(other, 0, n);
  }
  add_other_rows(l, other, n);
  add_other_rows(r, other, n);
  return Truth{t, other};
}

TV_KERNEL Truth truth_of(const Lane& in, uint8_t* t, uint8_t* other, int64_t n) {
  if (in.scalar()) {
    const bool truth = in.cf == kNumber && std::fabs(in.c) >= kTruthThreshold;
    fill_rows(t, truth ? 1 : 0, n);
    if (in.cf != kOther) return Truth{t, nullptr};
    fill_rows(other, 1, n);
    return Truth{t, other};
  }
  const double* v = in.v;
  if (in.f == nullptr) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(std::fabs(v[i]) >= kTruthThreshold);
    return Truth{t, nullptr};
  }
  const uint8_t* f = in.f;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    t[i] = static_cast<uint8_t>((f[i] == kNumber) & (std::fabs(v[i]) >= kTruthThreshold));
    other[i] = static_cast<uint8_t>(f[i] == kOther);
  }
  return Truth{t, other};
}

TV_KERNEL Truth logical(BinaryOperator op, const Truth& l, const Truth& r, uint8_t* t, uint8_t* other, int64_t n) {
  const uint8_t* lt = l.t;
  const uint8_t* rt = r.t;
  if (op == BinaryOperator::And) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(lt[i] & rt[i]);
  } else {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(lt[i] | rt[i]);
  }
  if (l.other == nullptr && r.other == nullptr) return Truth{t, nullptr};
  if (r.other == nullptr) {
    if (l.other != other) std::memcpy(other, l.other, static_cast<size_t>(n));
  } else if (l.other == nullptr) {
    std::memcpy(other, r.other, static_cast<size_t>(n));
  } else {
    const uint8_t* lo = l.other;
    const uint8_t* ro = r.other;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) other[i] = static_cast<uint8_t>(lo[i] | ro[i]);
  }
  return Truth{t, other};
}

TV_KERNEL Truth negation(const Truth& in, uint8_t* t, int64_t n) {
  const uint8_t* from = in.t;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(from[i] ^ 1);
  return Truth{t, in.other};
}

TV_KERNEL Truth missing_of(const Lane& in, uint8_t* t, uint8_t* other, int64_t n) {
  if (in.f == nullptr) {
    fill_rows(t, in.cf == kMissing ? 1 : 0, n);
    if (in.cf != kOther) return Truth{t, nullptr};
    fill_rows(other, 1, n);
    return Truth{t, other};
  }
  const uint8_t* f = in.f;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    t[i] = static_cast<uint8_t>(f[i] == kMissing);
    other[i] = static_cast<uint8_t>(f[i] == kOther);
  }
  return Truth{t, other};
}

TV_KERNEL Lane truth_value(const Truth& in, double* out, uint8_t* out_f, int64_t n) {
  const uint8_t* t = in.t;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = t[i] != 0 ? 1.0 : 0.0;
  Lane lane;
  lane.v = out;
  lane.ck = kBool;
  if (in.other != nullptr) {
    const uint8_t* other = in.other;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = other[i] != 0 ? kOther : kNumber;
    lane.f = out_f;
  }
  return lane;
}

}  // namespace tarnvel::frame::chunk
