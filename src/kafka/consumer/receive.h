// recv and recvBatch. The receives pending on one consumer are served one after the other, in
// the order in which they were called, so that the order of a partition reaches the callers. A
// receive that finds no other pending takes what librdkafka's queue already holds on the
// JavaScript thread itself, without waiting and without a thread hand-over; only a receive that
// has to wait (or that comes while others wait) goes to the runtime, where one task per consumer
// serves the pending receives in turn.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "napi/binding_error.h"

namespace qavrel::kafka::consumer {

struct KafkaConsumer;
class ReceiveQueue;

std::shared_ptr<ReceiveQueue> make_receive_queue();

struct ReceiveRequest {
  // recvBatch (up to `size` messages within `timeout_ms` of the call) or recv (one message, or
  // null after a disconnect).
  bool batch = false;
  uint32_t size = 1;
  int64_t timeout_ms = 0;
};

// Starts a receive and returns its Promise. `this_ref` is owned by the call from here on.
// JavaScript thread.
napi::JsResult<napi_value> start_receive(napi_env env, napi_ref this_ref, KafkaConsumer& state,
                                         ReceiveRequest request);

}  // namespace qavrel::kafka::consumer
