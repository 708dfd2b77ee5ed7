// A consumed message as JavaScript will see it: every byte copied once out of librdkafka on the
// worker thread that received it, turned into an object on the JavaScript thread.
#pragma once

#include <librdkafka/rdkafka.h>
#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "napi/binding_error.h"

namespace qavrel::kafka::consumer {

// Owned bytes that a Buffer can take over without a copy.
struct MessageBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;

  static MessageBytes copy_of(const void* bytes, size_t size);
  std::string_view view() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

struct KafkaMessage {
  MessageBytes payload;
  std::optional<MessageBytes> key;
  std::unordered_map<std::string, MessageBytes> headers;
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
};

// `message` carries no error; `payload` is its payload (empty when the pointer is null). Fails
// when the topic name or a header name is not valid UTF-8. Neither keeps nor releases `message`.
napi::JsResult<KafkaMessage> build_kafka_message(const rd_kafka_message_t& message, std::string_view payload);

// The property names, made once per settlement.
struct MessageKeys {
  napi_value payload, key, headers, topic, partition, offset;
  static napi::JsResult<MessageKeys> make(napi_env env);
};

// { payload, key?, headers, topic, partition, offset }. JavaScript thread.
napi::JsResult<napi_value> kafka_message_to_js(napi_env env, KafkaMessage message, const MessageKeys& keys);

// The objects of a whole batch, in order, as one array. The Buffers are made here; the objects
// themselves by a function compiled once per environment, where an object literal costs a
// fraction of the property sets through Node-API. JavaScript thread.
napi::JsResult<napi_value> kafka_messages_to_js(napi_env env, std::vector<KafkaMessage>& messages);

}  // namespace qavrel::kafka::consumer
