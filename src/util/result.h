// A value or an error: the return type of every fallible step.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qavrel {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> Err(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A fallible step with no value.
struct Unit {};

template <class E>
using Status = Result<Unit, E>;

}  // namespace qavrel

// Returns the error of a failed Result from the enclosing function; otherwise yields the value.
#define QAVREL_TRY(expr)                                        \
  ({                                                            \
    auto&& qavrel_try_result_ = (expr);                         \
    if (!qavrel_try_result_.ok())                               \
      return ::qavrel::Err(std::move(qavrel_try_result_).error()); \
    std::move(qavrel_try_result_).value();                      \
  })
