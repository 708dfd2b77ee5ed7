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

// The messages of one recvBatch. Each message's bytes (payload, key, header values) are copied
// once out of librdkafka into a few large blocks instead of one allocation per field; on the
// JavaScript thread every block becomes one ArrayBuffer and the message Buffers are views of it.
// A message that JavaScript keeps therefore keeps its whole block alive.
class MessageBatch {
 public:
  // Bytes in a block.
  struct Span {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  struct Record {
    Span payload;
    std::optional<Span> key;
    // The message's headers: [header_begin, header_end) of `headers_`.
    uint32_t header_begin = 0;
    uint32_t header_end = 0;
    uint32_t topic = 0;
    int32_t partition = 0;
    int64_t offset = 0;
  };

  MessageBatch() = default;
  MessageBatch(MessageBatch&&) noexcept = default;
  MessageBatch& operator=(MessageBatch&&) noexcept = default;

  void reserve(size_t messages) { records_.reserve(messages); }
  // As build_kafka_message: copies the message, or fails (adding nothing) when the topic name or
  // a header name is not valid UTF-8.
  napi::JsStatus append(const rd_kafka_message_t& message, std::string_view payload);
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // The array of message objects, in order. The Buffers are views made by a function compiled
  // once per environment, which makes the objects as literals as well. JavaScript thread.
  napi::JsResult<napi_value> to_js(napi_env env);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
    size_t capacity = 0;
  };
  struct Header {
    std::string name;
    Span value;
  };

  Span copy(const void* bytes, size_t size);

  std::vector<Block> blocks_;
  std::vector<Record> records_;
  std::vector<Header> headers_;
  std::vector<std::string> topics_;
  const rd_kafka_topic_t* last_topic_handle_ = nullptr;
  uint32_t last_topic_ = 0;
};

}  // namespace qavrel::kafka::consumer
