// Promise-returning methods whose body is a coroutine on the shared runtime's worker pool: it
// waits (for a message, a signal, a timer, a blocking job) without holding a thread. Heavy
// header (Asio): include it only from .cc files that start such bodies.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "napi/promise.h"
#include "runtime/asio_runtime.h"

namespace qavrel::napi {

template <class T>
using AsyncBody = std::function<asio::awaitable<JsResult<T>>()>;

namespace detail {

template <class T, class ToJs>
asio::awaitable<void> run_async_body(AsyncBody<T> make_body, std::shared_ptr<Settlement> settlement,
                                     ToJs* to_js) {
  // `make_body` lives in this frame, so a body that refers to its factory's captures is safe.
  JsResult<T> result = co_await make_body();
  settlement->settle(std::make_unique<TypedBox<T, ToJs>>(std::move(result), to_js));
}

}  // namespace detail

// As start_promise, with a body that is a coroutine: `make_body` is called on a runtime worker
// and its awaitable is run there to its end. A body that throws rejects the Promise as an
// unexpected failure ("Panic in async function", or a FixedFailure's text). Prefer a factory that
// calls a coroutine function taking its state by value: a coroutine lambda's captures live in
// the lambda, not in the coroutine frame.
template <class T>
JsResult<napi_value> start_promise_async(napi_env env, napi_ref this_ref, AsyncBody<T> make_body,
                                         JsResult<napi_value> (*to_js)(napi_env, T&)) {
  detail::StartGuard guard(env, this_ref);
  auto deferred = create_deferred_promise(env);
  if (!deferred.ok()) return Err(std::move(deferred).error());
  guard.set_promise(deferred.value());
  auto settlement = std::make_shared<Settlement>(this_ref, deferred.value());
  using Fn = JsResult<napi_value>(napi_env, T&);
  runtime::co_spawn_task(detail::run_async_body<T, Fn>(std::move(make_body), settlement, to_js),
                         [settlement](std::string_view failure) { settlement->fail(failure); });
  guard.disarm();
  return deferred.value().promise;
}

}  // namespace qavrel::napi
