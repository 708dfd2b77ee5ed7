#include "kafka/consumer/kafka_message.h"

#include <cstring>

#include "napi/convert.h"
#include "util/utf8.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

MessageBytes MessageBytes::copy_of(const void* bytes, size_t size) {
  MessageBytes out;
  out.size = size;
  if (size > 0) {
    out.data.reset(new uint8_t[size]);
    std::memcpy(out.data.get(), bytes, size);
  }
  return out;
}

JsResult<KafkaMessage> build_kafka_message(const rd_kafka_message_t& message, std::string_view payload) {
  KafkaMessage out;
  out.payload = MessageBytes::copy_of(payload.data(), payload.size());
  if (message.key) out.key = MessageBytes::copy_of(message.key, message.key_len);
  rd_kafka_headers_t* headers = nullptr;
  // librdkafka parses the headers on first use and keeps them with the message.
  if (rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(&message), &headers) == RD_KAFKA_RESP_ERR_NO_ERROR &&
      headers) {
    const size_t count = rd_kafka_header_cnt(headers);
    out.headers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const char* name = nullptr;
      const void* value = nullptr;
      size_t size = 0;
      if (rd_kafka_header_get_all(headers, i, &name, &value, &size) != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
      std::string_view name_text = name ? std::string_view(name) : std::string_view();
      if (!is_valid_utf8(name_text)) {
        return Err(BindingError(Status::GenericFailure(), "A header name of a received message is not valid UTF-8"));
      }
      if (!value) continue;
      out.headers.insert_or_assign(std::string(name_text), MessageBytes::copy_of(value, size));
    }
  }
  const char* topic = message.rkt ? rd_kafka_topic_name(message.rkt) : "";
  std::string_view topic_text = topic ? std::string_view(topic) : std::string_view();
  if (!is_valid_utf8(topic_text)) {
    return Err(BindingError(Status::GenericFailure(), "The topic name of a received message is not valid UTF-8"));
  }
  out.topic = std::string(topic_text);
  out.partition = message.partition;
  out.offset = message.offset;
  return out;
}

JsResult<MessageKeys> MessageKeys::make(napi_env env) {
  MessageKeys keys{};
  auto key = [&](const char* name, napi_value& out) -> napi::JsStatus {
    QAVREL_NAPI(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &out),
                std::string("Failed to create property key with `") + name + "`");
    return Unit{};
  };
  QAVREL_TRY(key("payload", keys.payload));
  QAVREL_TRY(key("key", keys.key));
  QAVREL_TRY(key("headers", keys.headers));
  QAVREL_TRY(key("topic", keys.topic));
  QAVREL_TRY(key("partition", keys.partition));
  QAVREL_TRY(key("offset", keys.offset));
  return keys;
}

namespace {

void free_bytes(napi_env, void* data, void*) { delete[] static_cast<uint8_t*>(data); }

// The Buffer takes the bytes over; where the host refuses external memory, they are copied.
JsResult<napi_value> bytes_to_buffer(napi_env env, MessageBytes bytes) {
  napi_value out;
  if (bytes.size == 0) {
    void* data = nullptr;
    QAVREL_NAPI(napi_create_buffer(env, 0, &data, &out), "Failed to create napi Buffer");
    return out;
  }
  uint8_t* data = bytes.data.get();
  napi_status s = napi_create_external_buffer(env, bytes.size, data, free_bytes, nullptr, &out);
  if (s == napi_ok) {
    (void)bytes.data.release();
    return out;
  }
  if (s != napi_no_external_buffers_allowed) return Err(BindingError(Status(s), "Failed to create napi Buffer"));
  QAVREL_NAPI(napi_create_buffer_copy(env, bytes.size, data, nullptr, &out), "Failed to create napi Buffer");
  return out;
}

napi::JsStatus set(napi_env env, napi_value object, napi_value key, std::string_view name, napi_value value) {
  QAVREL_NAPI(napi_set_property(env, object, key, value),
              std::string("Failed to set property with field `").append(name).append("`"));
  return Unit{};
}

}  // namespace

JsResult<napi_value> kafka_message_to_js(napi_env env, KafkaMessage message, const MessageKeys& keys) {
  napi_value object;
  QAVREL_NAPI(napi_create_object(env, &object), "Failed to create napi Object");
  QAVREL_TRY(set(env, object, keys.payload, "payload", QAVREL_TRY(bytes_to_buffer(env, std::move(message.payload)))));
  if (message.key) QAVREL_TRY(set(env, object, keys.key, "key", QAVREL_TRY(bytes_to_buffer(env, std::move(*message.key)))));
  napi_value headers;
  QAVREL_NAPI(napi_create_object(env, &headers), "Failed to create napi Object");
  for (auto& [name, value] : message.headers) {
    napi_value key;
    QAVREL_NAPI(napi_create_string_utf8(env, name.data(), name.size(), &key),
                "Failed to create property key with `" + name + "`");
    QAVREL_TRY(set(env, headers, key, name, QAVREL_TRY(bytes_to_buffer(env, std::move(value)))));
  }
  QAVREL_TRY(set(env, object, keys.headers, "headers", headers));
  napi_value topic, partition, offset;
  QAVREL_NAPI(napi_create_string_utf8(env, message.topic.data(), message.topic.size(), &topic),
              "Failed to create napi String for the topic");
  QAVREL_TRY(set(env, object, keys.topic, "topic", topic));
  QAVREL_NAPI(napi_create_int32(env, message.partition, &partition), "Failed to create napi Number from i32");
  QAVREL_TRY(set(env, object, keys.partition, "partition", partition));
  QAVREL_NAPI(napi_create_int64(env, message.offset, &offset), "Failed to create napi Number from i64");
  QAVREL_TRY(set(env, object, keys.offset, "offset", offset));
  return object;
}

}  // namespace qavrel::kafka::consumer
