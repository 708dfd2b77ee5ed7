// One step of a coroutine that may block (a librdkafka call that waits for the brokers, a client
// created or destroyed): it runs on the blocking pool while the coroutine waits without holding
// its worker. Heavy header (Asio).
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/asio_runtime.h"

namespace qavrel::runtime {

// The value of `step()`, run on the blocking pool. `step` may own what it works on (it needs not
// be copyable); whatever must be torn down away from the workers, the step tears down itself. A
// step that throws, or that the runtime drops at shutdown, fails the coroutine as an unexpected
// failure.
namespace detail {

template <class T>
asio::awaitable<T> join_value(JoinHandle<T> handle) {
  auto joined = co_await join(std::move(handle));
  if (!joined.ok()) throw std::runtime_error(joined.error().text());
  co_return std::move(joined).value();
}

}  // namespace detail

// Not a coroutine itself: the step is handed to the pool at the call and its value awaited in
// the awaitable returned. Pass a named step (`std::move(step)`), never a lambda written in the
// co_await expression: GCC 12 destroys such a temporary twice once the coroutine has suspended
// in that expression, which frees what its captures share.
template <class Step>
asio::awaitable<std::invoke_result_t<Step&>> on_blocking_pool(Step step) {
  using T = std::invoke_result_t<Step&>;
  auto shared = std::make_shared<Step>(std::move(step));
  return detail::join_value(spawn_blocking_joinable<T>(std::function<T()>([shared] { return (*shared)(); })));
}

}  // namespace qavrel::runtime
