// Result<T, E>: a value or an error, the return type of every fallible
// operation in the engine. Nothing inside the engine throws; errors travel as
// values until the module boundary decides what Python sees.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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

template <typename T, typename E = std::string>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : state_(std::in_place_index<1>, E(std::move(error.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result without a value: success or an error.
template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : failed_(true), error_(std::move(error.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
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
