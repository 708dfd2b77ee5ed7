// A consumed message as JavaScript sees it. librdkafka's message is held as it was taken from
// the queue until the JavaScript thread turns it into an object; its bytes are then copied once,
// straight into the Buffers, and librdkafka's message is released.
#pragma once

#include <librdkafka/rdkafka.h>
#include <node_api.h>

#include <memory>
#include <vector>

#include "napi/binding_error.h"
#include "rdkafka/consumer.h"

namespace qavrel::kafka::consumer {

// Messages taken by one receive, in the order taken. The consumer is held as long as its
// messages are: librdkafka's handle must outlive every message taken from it.
struct TakenMessages {
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  std::vector<rdkafka::ConsumedMessage> messages;

  TakenMessages() = default;
  explicit TakenMessages(std::shared_ptr<rdkafka::StreamingConsumer> c) : consumer(std::move(c)) {}
  TakenMessages(TakenMessages&&) noexcept = default;
  TakenMessages& operator=(TakenMessages&&) noexcept = default;
  ~TakenMessages() { messages.clear(); }
};

// Turns messages into objects { payload, key?, headers, topic, partition, offset }, every field
// an own data property (no setter of a prototype runs) and nothing looked up in the globals: the
// objects are literals of small functions of ours that read nothing but their arguments.
// JavaScript thread; one per settlement (it keeps the last topic string).
class MessageWriter {
 public:
  explicit MessageWriter(napi_env env) : env_(env) {}

  // One message's object.
  napi::JsResult<napi_value> single(const rd_kafka_message_t& message);
  // The array of the messages' objects, in order. The bytes of all messages are copied into a
  // few large blocks, and the Buffers are views of them: a batch costs a handful of allocations,
  // not a few per message. A message that JavaScript keeps keeps its whole block alive.
  napi::JsResult<napi_value> array(const std::vector<rdkafka::ConsumedMessage>& messages);

  napi::JsResult<napi_value> topic(const rd_kafka_message_t& message);
  // The headers object; `had_headers` tells whether the message has any.
  napi::JsResult<napi_value> headers(const rd_kafka_message_t& message, bool* had_headers = nullptr);

 private:
  napi_env env_;
  const rd_kafka_topic_t* last_topic_handle_ = nullptr;
  napi_value last_topic_ = nullptr;
};

// Defines `values` as the elements 0..n-1 of a new array: own data properties, so that no
// setter of an index on a prototype runs. JavaScript thread.
napi::JsResult<napi_value> array_of(napi_env env, const std::vector<napi_value>& values);

}  // namespace qavrel::kafka::consumer
