// The numeric builtins over a chunk's rows (kernels.h): each row's
// result is what the builtin gives for the row's arguments, computed by
// the same scalar functions (numeric_kernels.h), with each builtin's own
// missing-value rule: the one- and two-argument functions read a missing
// argument as 0, pow() and mod() give missing, the aggregates leave
// missing arguments out, nmiss() counts them. A row with an argument the
// chunk does not hold as a number or missing (Other) is the per-row
// path's. Reads the argument lanes, writes only the buffers it is given.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "expressions/functions/numeric_kernels.h"
#include "expressions/ordered_arithmetic.h"
#include "runtime/chunks/kernels/kernels.h"

namespace tarnvel::frame::chunk {

namespace {

namespace kernels = numeric_kernels;

bool all_scalar(const Lane* arguments, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (!arguments[k].scalar()) return false;
  return true;
}

// The forms of a result that is Other where an argument is, else a
// number: uniform when every argument's forms are. `out_f` may be the
// first argument's forms (its lane is the result's level): each row is
// read before it is written.
Lane other_where_any(const Lane* arguments, size_t count, uint8_t* out_f, int64_t n) {
  Lane result;
  bool first = true;
  for (size_t k = 0; k < count; ++k) {
    if (arguments[k].f == nullptr && arguments[k].cf == kOther) return constant(0, kOther);
  }
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* f = arguments[k].f;
    if (f == nullptr) continue;
    if (first) {
      TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = f[i] == kOther ? kOther : kNumber;
      first = false;
    } else {
      TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out_f[i] = f[i] == kOther ? kOther : out_f[i];
    }
  }
  if (!first) result.f = out_f;
  return result;
}

bool any_uniform_other(const Lane* arguments, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (arguments[k].f == nullptr && arguments[k].cf == kOther) return true;
  return false;
}

// A function of the arguments read as numbers (a missing one as 0): the
// values first, while the arguments' forms are as they were. One loop per
// shape of the arguments (built into the kernel, so that it vectorises
// where the function does).
template <typename Function>
[[gnu::always_inline]] inline Lane read_as_zero(const Lane* arguments, size_t count, double* out, uint8_t* out_f,
                                                int64_t n, Function function) {
  if (any_uniform_other(arguments, count)) return constant(0, kOther);
  if (all_scalar(arguments, count)) {
    const double x = function(Lane(arguments[0]).zeroed(0), count > 1 ? Lane(arguments[1]).zeroed(0) : 0.0);
    return constant(x, kNumber);
  }
  const auto rows = [&](auto first, auto second) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) out[i] = function(first[i], second[i]);
  };
  if (count < 2) {
    with_zeroed_rows(arguments[0], [&](auto first) { rows(first, OneRow{0.0}); });
  } else {
    with_zeroed_rows(arguments[0], [&](auto first) {
      with_zeroed_rows(arguments[1], [&](auto second) { rows(first, second); });
    });
  }
  Lane result = other_where_any(arguments, count, out_f, n);
  result.v = out;
  return result;
}

// pow() and mod(): missing where either argument is.
template <typename Function>
Lane missing_if_any(const Lane* arguments, double* out, uint8_t* out_f, int64_t n, Function function) {
  const Lane& l = arguments[0];
  const Lane& r = arguments[1];
  Lane result;
  if (l.f == nullptr && r.f == nullptr) {
    result.cf = std::max(l.cf, r.cf);
    if (result.cf != kNumber) return constant(0, result.cf);
  } else {
    const Lane a(l), b(r);
    for (int64_t i = 0; i < n; ++i) out_f[i] = std::max(a.form(i), b.form(i));
    result.f = out_f;
  }
  if (l.scalar() && r.scalar()) return constant(function(l.c, r.c), kNumber);
  const Lane a(l), b(r);
  for (int64_t i = 0; i < n; ++i) out[i] = function(a.value(i), b.value(i));
  result.v = out;
  return result;
}

// sum(), mean(), max(), min() and nmiss() over the present arguments of
// each row, in argument order, an argument at a time over the rows (the
// selects are masks, so that the loops vectorise). Per row, the state is
// what the builtin's own loop keeps: the running sum and count, or the
// extreme so far (kernels::Extreme), and whether any argument was Other.
enum class Aggregate : uint8_t { Sum, Mean, Max, Min, Count };

[[gnu::always_inline]] inline double select(uint8_t bit, double yes, double no) {
  const uint64_t mask = 0 - static_cast<uint64_t>(bit);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(yes) & mask) | (std::bit_cast<uint64_t>(no) & ~mask));
}

template <Aggregate kAggregate>
[[gnu::always_inline]] inline Lane aggregate(const Lane* arguments, size_t count, double* out, uint8_t* out_f, int64_t n) {
  if (count == 0) {
    switch (kAggregate) {
      case Aggregate::Sum:
      case Aggregate::Count: return constant(0, kNumber);
      case Aggregate::Mean: return constant(std::nan(""), kNumber);
      case Aggregate::Max:
      case Aggregate::Min: return constant(0, kMissing);
    }
  }
  // `out` and `out_f` may be the first argument's: it is read first, row
  // by row, before they are written.
  uint8_t numbers[kRows];  // Max, Min: any number that is not NaN so far; others: the count
  uint8_t present[kRows];  // any argument present so far
  uint8_t other[kRows];    // any argument Other
  for (size_t k = 0; k < count; ++k) {
    const Lane& a = arguments[k];
    const bool first = k == 0;
    const double* const v = a.v;
    const uint8_t* const f = a.f;
    const double c = a.c;
    const uint8_t cf = a.cf;
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const double y = v != nullptr ? v[i] : c;
      const uint8_t form = f != nullptr ? f[i] : cf;
      const uint8_t here = static_cast<uint8_t>(form == kNumber);
      const uint8_t was_other = first ? 0 : other[i];
      other[i] = static_cast<uint8_t>(was_other | (form == kOther));
      const uint8_t was_present = first ? 0 : present[i];
      present[i] = static_cast<uint8_t>(was_present | here);
      const uint8_t was_numbers = first ? 0 : numbers[i];
      const double so_far = first ? 0.0 : out[i];
      switch (kAggregate) {
        case Aggregate::Sum:
        case Aggregate::Mean:
          out[i] = select(here, ordered_add(so_far, y), so_far);
          numbers[i] = static_cast<uint8_t>(was_numbers + here);
          break;
        case Aggregate::Count: numbers[i] = static_cast<uint8_t>(was_numbers + here); break;
        case Aggregate::Max:
        case Aggregate::Min: {
          const uint8_t number = static_cast<uint8_t>(here & (y == y));
          const uint8_t take = static_cast<uint8_t>(
              here & kernels::extreme_takes<kAggregate == Aggregate::Max>(was_numbers != 0, so_far, y));
          out[i] = select(take, y, so_far);
          numbers[i] = static_cast<uint8_t>(was_numbers | number);
          break;
        }
      }
    }
  }
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    uint8_t form = other[i] != 0 ? kOther : kNumber;
    switch (kAggregate) {
      case Aggregate::Sum: break;
      case Aggregate::Mean: out[i] = numbers[i] == 0 ? std::nan("") : out[i] / static_cast<double>(numbers[i]); break;
      case Aggregate::Count: out[i] = static_cast<double>(count - numbers[i]); break;
      case Aggregate::Max:
      case Aggregate::Min:
        out[i] = numbers[i] != 0 ? out[i] : std::nan("");
        form = other[i] != 0 ? kOther : present[i] != 0 ? kNumber : kMissing;
        break;
    }
    out_f[i] = form;
  }
  Lane result;
  result.v = out;
  result.f = out_f;
  return result;
}

}  // namespace

#define TV_ONE(f) read_as_zero(arguments, 1, out, out_f, n, [](double x, double) { return kernels::f(x); })
#define TV_TWO(f) read_as_zero(arguments, 2, out, out_f, n, [](double x, double y) { return kernels::f(x, y); })

TV_KERNEL Lane builtin(ChunkBuiltin which, const Lane* arguments, size_t count, double* out, uint8_t* out_f, int64_t n) {
  switch (which) {
    case ChunkBuiltin::Abs: return TV_ONE(abs_of);
    case ChunkBuiltin::Int: return TV_ONE(int_of);
    case ChunkBuiltin::Exp: return TV_ONE(exp_of);
    case ChunkBuiltin::Ceil: return TV_ONE(ceil_of);
    case ChunkBuiltin::Floor: return TV_ONE(floor_of);
    case ChunkBuiltin::Sqrt: return TV_ONE(sqrt_of);
    case ChunkBuiltin::Sign: return TV_ONE(sign_of);
    case ChunkBuiltin::Log:
      if (count < 2) return TV_ONE(log_of);
      return TV_TWO(log_base);
    case ChunkBuiltin::Round:
      if (count < 2) return TV_ONE(round_of);
      return TV_TWO(round_to);
    case ChunkBuiltin::Pow: return missing_if_any(arguments, out, out_f, n, [](double x, double y) { return kernels::pow_of(x, y); });
    case ChunkBuiltin::Mod: return missing_if_any(arguments, out, out_f, n, [](double x, double y) { return kernels::mod_of(x, y); });
    case ChunkBuiltin::Sum: return aggregate<Aggregate::Sum>(arguments, count, out, out_f, n);
    case ChunkBuiltin::Mean: return aggregate<Aggregate::Mean>(arguments, count, out, out_f, n);
    case ChunkBuiltin::Max: return aggregate<Aggregate::Max>(arguments, count, out, out_f, n);
    case ChunkBuiltin::Min: return aggregate<Aggregate::Min>(arguments, count, out, out_f, n);
    case ChunkBuiltin::Nmiss: return aggregate<Aggregate::Count>(arguments, count, out, out_f, n);
    case ChunkBuiltin::Missing:
    case ChunkBuiltin::Year:
    case ChunkBuiltin::Intck:
    case ChunkBuiltin::Length:
    case ChunkBuiltin::Find:
    case ChunkBuiltin::Index:
    case ChunkBuiltin::Countw:
    case ChunkBuiltin::RowCall:
    // missing(), year(), intck(), the text functions and the builtins
    // called row by row are read in run/expressions.cpp; None is never
    // compiled.
    case ChunkBuiltin::None: break;
  }
  return constant(0, kOther);
}

#undef TV_ONE
#undef TV_TWO

}  // namespace tarnvel::frame::chunk
