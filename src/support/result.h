// Result<T, E>: a value or an error, the return type of every fallible
// operation in the engine. Nothing inside the engine throws; errors travel as
// values until the module boundary decides what Python sees.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/internal_failure.h"

namespace tarnvel {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> make_error(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

// Shorthand for the common text error.
inline Err<std::string> fail(std::string message) { return Err<std::string>{std::move(message)}; }

// A value or an error, held in place (no variant machinery, so that making,
// moving and dropping a Result costs no more than its value or error).
template <typename T, typename E = std::string>
class Result {
 public:
  Result(const T& value) : ok_(true) { new (&value_) T(value); }
  Result(T&& value) : ok_(true) { new (&value_) T(std::move(value)); }
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : ok_(false) {
    new (&error_) E(std::move(error.error));
  }
  Result(const Result& other) : ok_(other.ok_) {
    if (ok_) {
      new (&value_) T(other.value_);
    } else {
      new (&error_) E(other.error_);
    }
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_) {
      new (&value_) T(std::move(other.value_));
    } else {
      new (&error_) E(std::move(other.error_));
    }
  }
  Result& operator=(const Result& other) {
    if (this != &other) {
      Result copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                             std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) {
        new (&value_) T(std::move(other.value_));
      } else {
        new (&error_) E(std::move(other.error_));
      }
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& {
    if (!ok_) internal_failure("the value of a failed result was read");
    return value_;
  }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return checked_error(); }
  const E& error() const& {
    if (ok_) internal_failure("the error of a successful result was read");
    return error_;
  }
  E&& error() && { return std::move(checked_error()); }

 private:
  T& checked_value() {
    if (!ok_) internal_failure("the value of a failed result was read");
    return value_;
  }
  E& checked_error() {
    if (ok_) internal_failure("the error of a successful result was read");
    return error_;
  }
  void destroy() {
    if (ok_) {
      value_.~T();
    } else {
      error_.~E();
    }
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
};

// Result without a value: success or an error. A success holds no error
// object; asking it for its error gives an empty one, made then.
template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : failed_(true), error_(std::in_place, std::move(error.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return held_error(); }
  const E& error() const& { return held_error(); }
  E&& error() && { return std::move(held_error()); }

 private:
  E& held_error() const {
    if (!error_) error_.emplace();
    return *error_;
  }

  bool failed_ = false;
  mutable std::optional<E> error_;
};

using Status = Result<void, std::string>;

inline Status ok_status() { return Status(); }

}  // namespace tarnvel

// Propagates the error of a Result-returning expression from the enclosing
// function, which must return a Result with a compatible error type.
#define TV_CONCAT_INNER(a, b) a##b
#define TV_CONCAT(a, b) TV_CONCAT_INNER(a, b)
#define TV_TRY_STATUS(expr)                                            \
  do {                                                                 \
    auto&& tv_try_result_ = (expr);                                    \
    if (!tv_try_result_.ok())                                          \
      return ::tarnvel::make_error(std::move(tv_try_result_).error()); \
  } while (0)
#define TV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return ::tarnvel::make_error(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
#define TV_ASSIGN_OR_RETURN(lhs, expr) \
  TV_ASSIGN_OR_RETURN_IMPL(TV_CONCAT(tv_result_, __LINE__), lhs, expr)
