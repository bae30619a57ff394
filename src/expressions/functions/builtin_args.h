// The calling convention of the builtin function library: the dispatcher has
// matched the name and checked the argument count; a builtin receives the
// evaluated arguments in program order and returns a value or an error text.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <span>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;  // runtime/execution_state.h

// The arguments of one call, read-only: either a run of values, or one
// pointer per argument, so that a value the evaluator only reads (a column's
// text in the row view) is lent to the builtin rather than copied for it.
class BuiltinArgs {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = RuntimeValue;
    using difference_type = std::ptrdiff_t;
    using pointer = const RuntimeValue*;
    using reference = const RuntimeValue&;

    iterator() = default;
    iterator(const BuiltinArgs* args, size_t index) : args_(args), index_(index) {}
    reference operator*() const { return (*args_)[index_]; }
    pointer operator->() const { return &(*args_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

   private:
    const BuiltinArgs* args_ = nullptr;
    size_t index_ = 0;
  };

  BuiltinArgs() = default;
  BuiltinArgs(std::span<const RuntimeValue> values) : values_(values.data()), size_(values.size()) {}
  template <typename Range>
    requires(std::convertible_to<const Range&, std::span<const RuntimeValue>> &&
             !std::same_as<std::remove_cvref_t<Range>, BuiltinArgs>)
  BuiltinArgs(const Range& values) : BuiltinArgs(std::span<const RuntimeValue>(values)) {}
  explicit BuiltinArgs(std::span<const RuntimeValue* const> lent) : lent_(lent.data()), size_(lent.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const RuntimeValue& operator[](size_t i) const { return lent_ != nullptr ? *lent_[i] : values_[i]; }
  const RuntimeValue& front() const { return (*this)[0]; }
  const RuntimeValue& back() const { return (*this)[size_ - 1]; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

  // The arguments from `offset` on.
  BuiltinArgs subspan(size_t offset) const {
    BuiltinArgs rest = *this;
    if (lent_ != nullptr) {
      rest.lent_ += offset;
    } else {
      rest.values_ += offset;
    }
    rest.size_ -= offset;
    return rest;
  }

 private:
  const RuntimeValue* values_ = nullptr;
  const RuntimeValue* const* lent_ = nullptr;
  size_t size_ = 0;
};

using BuiltinResult = Result<RuntimeValue>;

}  // namespace tarnvel
