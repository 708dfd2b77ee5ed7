#include "kafka/consumer/kafka_message.h"

#include <fmt/format.h>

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

namespace {

// Builds the message objects from parallel arrays; the property order is that of a single
// message (payload, key when there is one, headers, topic, partition, offset).
constexpr const char* kMessageBuilder = R"JS((function (payloads, keys, headers, topics, topicIndex, partitions, offsets) {
  const n = payloads.length;
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const key = keys[i];
    const h = headers[i] === undefined ? {} : headers[i];
    out[i] = key === undefined
      ? { payload: payloads[i], headers: h, topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] }
      : { payload: payloads[i], key, headers: h, topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] };
  }
  return out;
}))JS";

template <class T>
JsResult<napi_value> typed_array(napi_env env, napi_typedarray_type type, const std::vector<T>& values) {
  void* data = nullptr;
  napi_value buffer, array;
  QAVREL_NAPI(napi_create_arraybuffer(env, values.size() * sizeof(T), &data, &buffer),
              "Failed to create napi ArrayBuffer");
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
  QAVREL_NAPI(napi_create_typedarray(env, type, values.size(), buffer, 0, &array), "Failed to create napi TypedArray");
  return array;
}

JsResult<napi_value> new_array(napi_env env, size_t length) {
  napi_value array;
  QAVREL_NAPI(napi_create_array_with_length(env, length, &array), "Failed to create napi Array");
  return array;
}

napi::JsStatus set_at(napi_env env, napi_value array, size_t index, napi_value value) {
  QAVREL_NAPI(napi_set_element(env, array, static_cast<uint32_t>(index), value),
              fmt::format("Failed to set element with index `{}`", index));
  return Unit{};
}

}  // namespace

JsResult<napi_value> kafka_messages_to_js(napi_env env, std::vector<KafkaMessage>& messages) {
  const size_t n = messages.size();
  napi_value payloads = QAVREL_TRY(new_array(env, n));
  napi_value keys = QAVREL_TRY(new_array(env, n));
  napi_value headers = QAVREL_TRY(new_array(env, n));
  std::vector<const std::string*> topic_texts;
  std::vector<int32_t> topic_index(n), partitions(n);
  std::vector<double> offsets(n);
  for (size_t i = 0; i < n; ++i) {
    KafkaMessage& m = messages[i];
    QAVREL_TRY(set_at(env, payloads, i, QAVREL_TRY(bytes_to_buffer(env, std::move(m.payload)))));
    if (m.key) QAVREL_TRY(set_at(env, keys, i, QAVREL_TRY(bytes_to_buffer(env, std::move(*m.key)))));
    if (!m.headers.empty()) {
      napi_value object;
      QAVREL_NAPI(napi_create_object(env, &object), "Failed to create napi Object");
      for (auto& [name, value] : m.headers) {
        napi_value key;
        QAVREL_NAPI(napi_create_string_utf8(env, name.data(), name.size(), &key),
                    "Failed to create property key with `" + name + "`");
        QAVREL_TRY(set(env, object, key, name, QAVREL_TRY(bytes_to_buffer(env, std::move(value)))));
      }
      QAVREL_TRY(set_at(env, headers, i, object));
    }
    // A batch seldom spans more than a few topics.
    size_t t = 0;
    while (t < topic_texts.size() && *topic_texts[t] != m.topic) ++t;
    if (t == topic_texts.size()) topic_texts.push_back(&m.topic);
    topic_index[i] = static_cast<int32_t>(t);
    partitions[i] = m.partition;
    offsets[i] = static_cast<double>(m.offset);
  }
  napi_value topics = QAVREL_TRY(new_array(env, topic_texts.size()));
  for (size_t t = 0; t < topic_texts.size(); ++t) {
    napi_value text;
    QAVREL_NAPI(napi_create_string_utf8(env, topic_texts[t]->data(), topic_texts[t]->size(), &text),
                "Failed to create napi String for the topic");
    QAVREL_TRY(set_at(env, topics, t, text));
  }
  napi_value args[7] = {payloads, keys, headers, topics,
                        QAVREL_TRY(typed_array(env, napi_int32_array, topic_index)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, partitions)),
                        QAVREL_TRY(typed_array(env, napi_float64_array, offsets))};
  napi_value builder = QAVREL_TRY(napi::script_function(env, "message_builder", kMessageBuilder));
  napi_value undefined;
  QAVREL_NAPI(napi_get_undefined(env, &undefined), "Failed to get undefined");
  napi_value result;
  QAVREL_NAPI(napi_call_function(env, undefined, builder, 7, args, &result), "Failed to make the message objects");
  bool is_array = false;
  uint32_t length = 0;
  if (napi_is_array(env, result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, result, &length) != napi_ok || length != n) {
    return Err(BindingError(Status::GenericFailure(), "Failed to make the message objects"));
  }
  return result;
}

}  // namespace qavrel::kafka::consumer
