// KafkaConsumer's methods: arguments read, bodies run, results written.
#include <node_api.h>

#include <fmt/format.h>

#include "kafka/classes.h"
#include "kafka/configuration_binding.h"
#include "kafka/consumer/control.h"
#include "kafka/consumer/disconnect.h"
#include "kafka/consumer/events.h"
#include "kafka/consumer/kafka_consumer.h"
#include "kafka/consumer/commit.h"
#include "kafka/consumer/receive.h"
#include "napi/convert.h"
#include "napi/promise_async.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer_js {

using consumer::CommitMode;
using consumer::KafkaConsumer;
using napi::BindingError;
using napi::JsResult;
using napi::Status;

namespace {

// Reads `this` and the arguments, takes the reference on `this` and unwraps the consumer; the
// reference is released again when a later step fails.
struct PromiseCall {
  // The argument handles are valid only during the callback, so whatever a body needs later has to
  // be converted to native values first.
  napi::CallArgs args;
  // Keeps the JavaScript object from being collected while the promise is open. The method that
  // began the call has to release it or pass it on exactly once.
  napi_ref this_ref = nullptr;
  KafkaConsumer* consumer = nullptr;
};

JsResult<PromiseCall> begin_promise_call(napi_env env, napi_callback_info info, size_t argc) {
  PromiseCall call;
  call.args = QAVREL_TRY(napi::get_call_args(env, info, argc));
  // Taken after the arguments, so a failure to read those leaves no reference to give back.
  call.this_ref = QAVREL_TRY(napi::take_this_ref(env, call.args.this_arg));
  auto consumer = consumer::unwrap_kafka_consumer(env, call.args.this_arg);
  // Checked by hand because QAVREL_TRY would return at once and leave the reference on `this`
  // held.
  if (!consumer.ok()) {
    napi::release_this_ref(env, call.this_ref);
    return Err(std::move(consumer).error());
  }
  call.consumer = consumer.value();
  return call;
}

// Runs `read` (argument conversions); its failure releases the reference on `this`.
template <class F>
auto read_arguments(napi_env env, const PromiseCall& call, F&& read) -> decltype(read()) {
  // For use between begin_promise_call and the start of the body, while this side still owns the
  // reference. The result is handed back unchanged, so the caller's QAVREL_TRY returns the error
  // without a second release.
  auto result = read();
  if (!result.ok()) napi::release_this_ref(env, call.this_ref);
  return result;
}

BindingError not_convertible(napi_env env, napi_value value, Status status, std::string_view into) {
  // The preset type is what the message names should napi_typeof fail; its status is not looked
  // at, so the caller's original status is the one reported.
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return BindingError(status, fmt::format("Failed to convert a value of type `{}` into {}", napi::type_name(type), into));
}

JsResult<uint32_t> read_uint32(napi_env env, napi_value value) {
  uint32_t out = 0;
  if (napi_status s = napi_get_value_uint32(env, value, &out); s != napi_ok) {
    return Err(not_convertible(env, value, Status(s), "an unsigned 32-bit integer"));
  }
  return out;
}

JsResult<int64_t> read_int64(napi_env env, napi_value value) {
  int64_t out = 0;
  if (napi_status s = napi_get_value_int64(env, value, &out); s != napi_ok) {
    return Err(not_convertible(env, value, Status(s), "a signed 64-bit integer"));
  }
  return out;
}

JsResult<int32_t> read_int32(napi_env env, napi_value value) {
  // The type is checked first so that the error can describe the value itself, not just its type.
  // A number outside the range is not refused: Node-API keeps the low 32 bits, so 4294967297 reads
  // as 1, and NaN reads as 0.
  napi_valuetype type = QAVREL_TRY(napi::type_of(env, value));
  if (type != napi_number) {
    return Err(BindingError(Status::NumberExpected(),
                            fmt::format("Failed to convert JavaScript value `{}` into type `Number`",
                                        napi::describe_value(env, value))));
  }
  int32_t out = 0;
  QAVREL_NAPI(napi_get_value_int32(env, value, &out), "Failed to convert napi value into Number");
  return out;
}

JsResult<CommitMode> read_commit_mode(napi_env env, napi_value value) {
  auto text = napi::to_string(env, value);
  if (!text.ok()) {
    // A value that cannot be read as a string keeps the status of that failure and gets the enum's
    // name in front of its text; a string that names no mode ends in InvalidArg below.
    auto error = std::move(text).error();
    return Err(BindingError(error.status, "Failed to convert napi value into enum `CommitMode`. " + error.display()));
  }
  // The match is exact, case included: `Sync` is accepted, `sync` is not.
  if (text.value() == "Sync") return CommitMode::Sync;
  if (text.value() == "Async") return CommitMode::Async;
  return Err(BindingError(Status::InvalidArg(), fmt::format("value `{}` does not match any variant of enum `CommitMode`",
                                                            debug_quoted(text.value()))));
}

struct CommitArgs {
  std::string topic;
  int32_t partition;
  int64_t offset;
  CommitMode mode;
};

JsResult<CommitArgs> read_commit_args(napi_env env, const napi::CallArgs& args) {
  CommitArgs out;
  // Arguments are read from left to right and the first bad one decides the error. A negative
  // offset is not refused here; commit_offset does that later, inside the body.
  out.topic = QAVREL_TRY(napi::to_string(env, args.arg(0)));
  out.partition = QAVREL_TRY(read_int32(env, args.arg(1)));
  out.offset = QAVREL_TRY(napi::to_int64(env, args.arg(2)));
  out.mode = QAVREL_TRY(read_commit_mode(env, args.arg(3)));
  return out;
}

}  // namespace

// ---- Synchronous methods -------------------------------------------------------------------------

namespace {

// `this` and `argc` arguments, then the consumer behind `this`, whose failure comes before any
// argument is read.
struct SyncCall {
  napi::CallArgs args;
  KafkaConsumer* consumer = nullptr;
};

// Takes no reference on `this`: the callback's own handle keeps the object alive until the method
// returns. With nothing to give back, each step can use a plain QAVREL_TRY.
JsResult<SyncCall> begin_sync_call(napi_env env, napi_callback_info info, size_t argc) {
  SyncCall call;
  call.args = QAVREL_TRY(napi::get_call_args(env, info, argc));
  call.consumer = QAVREL_TRY(consumer::unwrap_kafka_consumer(env, call.args.this_arg));
  return call;
}

struct SeekArgs {
  std::string topic;
  int32_t partition;
  consumer::OffsetModel offset;
  std::optional<int64_t> timeout;
};

JsResult<SeekArgs> read_seek_args(napi_env env, const napi::CallArgs& args) {
  SeekArgs out;
  out.topic = QAVREL_TRY(napi::to_string(env, args.arg(0)));
  out.partition = QAVREL_TRY(read_int32(env, args.arg(1)));
  out.offset = QAVREL_TRY(consumer::read_offset_model(env, args.arg(2)));
  const napi_valuetype type = QAVREL_TRY(napi::type_of(env, args.arg(3)));
  // Both undefined and null leave the timeout empty. 0 is a value like any other and is passed on
  // as a set timeout of 0.
  if (type != napi_undefined && type != napi_null) out.timeout = QAVREL_TRY(napi::to_int64(env, args.arg(3)));
  return out;
}

}  // namespace

napi_value assignment(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    // The arrow binds before the star: this dereferences the shared pointer inside the state, so
    // the helper gets the client and not the KafkaConsumer.
    auto records = QAVREL_TRY(consumer::consumer_assignment(*call.consumer->consumer));
    return consumer::topic_partitions_to_js(env, std::move(records));
  });
}

napi_value get_subscription(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    auto records = QAVREL_TRY(consumer::consumer_subscription(*call.consumer->consumer));
    return consumer::topic_partitions_to_js(env, std::move(records));
  });
}

napi_value pause(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    QAVREL_TRY(consumer::pause_consumer(*call.consumer->consumer));
    return napi::undefined_value(env);
  });
}

napi_value resume(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    QAVREL_TRY(consumer::resume_consumer(*call.consumer->consumer));
    return napi::undefined_value(env);
  });
}

napi_value seek(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 4));
    // All four arguments are converted before the consumer is touched, so a bad timeout leaves the
    // position where it was.
    SeekArgs args = QAVREL_TRY(read_seek_args(env, call.args));
    // Runs inside the callback, so JavaScript on this thread waits until seek_partition returns.
    QAVREL_TRY(consumer::seek_partition(*call.consumer->consumer, args.topic, args.partition, args.offset,
                                        args.timeout));
    return napi::undefined_value(env);
  });
}

napi_value unsubscribe(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    // No result is taken from this call; once `this` is unwrapped, the method goes on to return
    // undefined.
    consumer::unsubscribe_consumer(*call.consumer->consumer);
    return napi::undefined_value(env);
  });
}

napi_value get_config(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 0));
    // Written from the settings stored when the consumer was created, without asking the client.
    return write_consumer_configuration(env, call.consumer->config);
  });
}

// ---- Events and disconnect ------------------------------------------------------------------------

napi_value on_events(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    SyncCall call = QAVREL_TRY(begin_sync_call(env, info, 1));
    QAVREL_TRY(consumer::start_event_delivery(env, *call.consumer, call.args.arg(0)));
    return napi::undefined_value(env);
  });
}

napi_value disconnect(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 0));
    // The handles are taken here, on the JavaScript thread, while the state surely exists. The
    // body must not capture call.consumer, a raw pointer that may dangle once the environment is
    // torn down.
    auto handles = consumer::DisconnectHandles::of(*call.consumer);
    return napi::start_promise_async<Unit>(
        env, call.this_ref, [handles = std::move(handles)] { return consumer::disconnect_consumer(handles); },
        napi::resolve_unit);
  });
}

napi_value recv(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 0));
    // The reference on `this` goes along with the request. The default request stands for a single
    // message; recv_batch fills in the fields instead.
    return consumer::start_receive(env, call.this_ref, *call.consumer, consumer::ReceiveRequest{});
  });
}

napi_value recv_batch(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 2));
    // Each conversion is wrapped on its own. If the size fails, the method returns before the
    // timeout is read, so the reference is released once.
    const uint32_t size = QAVREL_TRY(read_arguments(env, call, [&] { return read_uint32(env, call.args.arg(0)); }));
    const int64_t timeout_ms =
        QAVREL_TRY(read_arguments(env, call, [&] { return read_int64(env, call.args.arg(1)); }));
    // The fields are set by position: the leading true marks a batch, then come the size and the
    // timeout in milliseconds.
    return consumer::start_receive(env, call.this_ref, *call.consumer,
                                   consumer::ReceiveRequest{true, size, timeout_ms});
  });
}

napi_value commit(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 4));
    CommitArgs args = QAVREL_TRY(read_arguments(env, call, [&] { return read_commit_args(env, call.args); }));
    // A shared handle of its own keeps the client alive for the body even if the state is released
    // first.
    auto client = call.consumer->consumer;
    return napi::start_promise_async<Unit>(
        env, call.this_ref,
        [client, args = std::move(args)] {
          // run_commit takes its parameters by value, so the coroutine holds its own copies of the
          // handle and the topic and does not depend on this closure after it first suspends.
          return consumer::run_commit(client, args.topic, args.partition, args.offset, args.mode);
        },
        napi::resolve_unit);
  });
}

}  // namespace qavrel::kafka::consumer_js
