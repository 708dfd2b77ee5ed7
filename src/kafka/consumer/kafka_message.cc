#include "kafka/consumer/kafka_message.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kafka/consumer/kafka_consumer.h"
#include "log/log.h"
#include "napi/convert.h"
#include "util/utf8.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

namespace {

constexpr napi_property_attributes kDataProperty = napi_default_jsproperty;  // writable, enumerable, configurable

napi_property_descriptor data_property(napi_value name, napi_value value) {
  return napi_property_descriptor{nullptr, name, nullptr, nullptr, nullptr, value, kDataProperty, nullptr};
}

// A Buffer with a copy of the bytes (none for a null pointer or length 0).
JsResult<napi_value> buffer_of(napi_env env, const void* data, size_t size) {
  napi_value out;
  if (!data || size == 0) {
    void* unused = nullptr;
    QAVREL_NAPI(napi_create_buffer(env, 0, &unused, &out), "Failed to create napi Buffer");
    return out;
  }
  QAVREL_NAPI(napi_create_buffer_copy(env, size, data, nullptr, &out), "Failed to create napi Buffer");
  return out;
}

JsResult<napi_value> key_string(napi_env env, const char* name) {
  napi_value out;
  QAVREL_NAPI(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &out),
              std::string("Failed to create property key with `") + name + "`");
  return out;
}

// A JavaScript string of a C library's text; bytes that are not UTF-8 become U+FFFD.
JsResult<napi_value> lossy_string(napi_env env, std::string_view text, bool& was_valid, const std::string& what) {
  napi_value out;
  was_valid = is_valid_utf8(text);
  if (was_valid) {
    QAVREL_NAPI(napi_create_string_utf8(env, text.data(), text.size(), &out), what);
  } else {
    const std::string decoded = utf8_lossy(text);
    QAVREL_NAPI(napi_create_string_utf8(env, decoded.data(), decoded.size(), &out), what);
  }
  return out;
}

}  // namespace

JsResult<MessageWriter> MessageWriter::make(napi_env env) {
  MessageWriter writer(env);
  writer.payload_key_ = QAVREL_TRY(key_string(env, "payload"));
  writer.key_key_ = QAVREL_TRY(key_string(env, "key"));
  writer.headers_key_ = QAVREL_TRY(key_string(env, "headers"));
  writer.topic_key_ = QAVREL_TRY(key_string(env, "topic"));
  writer.partition_key_ = QAVREL_TRY(key_string(env, "partition"));
  writer.offset_key_ = QAVREL_TRY(key_string(env, "offset"));
  return writer;
}

JsResult<napi_value> MessageWriter::topic(const rd_kafka_message_t& message) {
  // Messages of one topic come in runs; a topic handle's name does not change.
  if (last_topic_ && message.rkt == last_topic_handle_) return last_topic_;
  const char* name = message.rkt ? rd_kafka_topic_name(message.rkt) : nullptr;
  bool valid = true;
  napi_value text = QAVREL_TRY(
      lossy_string(env_, name ? std::string_view(name) : std::string_view(), valid, "Failed to create napi String for the topic"));
  if (!valid) {
    QAVREL_LOG(log::Level::Warn, kConsumerTarget,
               "The topic name of a received message is not valid UTF-8 (partition {}, offset {}): it is given with "
               "U+FFFD in place of each invalid sequence",
               message.partition, message.offset);
  }
  last_topic_handle_ = message.rkt;
  last_topic_ = text;
  return text;
}

JsResult<napi_value> MessageWriter::headers(const rd_kafka_message_t& message) {
  napi_value object;
  QAVREL_NAPI(napi_create_object(env_, &object), "Failed to create napi Object");
  rd_kafka_headers_t* headers = nullptr;
  // librdkafka parses the headers on first use and keeps them with the message.
  if (rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(&message), &headers) != RD_KAFKA_RESP_ERR_NO_ERROR ||
      !headers) {
    return object;
  }
  const size_t count = rd_kafka_header_cnt(headers);
  bool warned = false;
  for (size_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    if (rd_kafka_header_get_all(headers, i, &name, &value, &size) != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    const std::string_view name_text = name ? std::string_view(name) : std::string_view();
    bool valid = true;
    napi_value key = QAVREL_TRY(lossy_string(env_, name_text, valid, "Failed to create property key"));
    if (!valid && !warned) {
      warned = true;
      const char* topic = message.rkt ? rd_kafka_topic_name(message.rkt) : "";
      QAVREL_LOG(log::Level::Warn, kConsumerTarget,
                 "A header name of the message at topic {}, partition {}, offset {} is not valid UTF-8: it is given "
                 "with U+FFFD in place of each invalid sequence",
                 utf8_lossy(topic ? topic : ""), message.partition, message.offset);
    }
    if (!value) continue;
    // A later header of the same name replaces the earlier one.
    napi_property_descriptor property = data_property(key, QAVREL_TRY(buffer_of(env_, value, size)));
    QAVREL_NAPI(napi_define_properties(env_, object, 1, &property),
                "Failed to set property with field `" + utf8_lossy(name_text) + "`");
  }
  return object;
}

JsResult<napi_value> MessageWriter::message(const rd_kafka_message_t& m) {
  napi_value object;
  QAVREL_NAPI(napi_create_object(env_, &object), "Failed to create napi Object");
  napi_property_descriptor properties[6];
  size_t count = 0;
  properties[count++] = data_property(payload_key_, QAVREL_TRY(buffer_of(env_, m.payload, m.len)));
  if (m.key) properties[count++] = data_property(key_key_, QAVREL_TRY(buffer_of(env_, m.key, m.key_len)));
  properties[count++] = data_property(headers_key_, QAVREL_TRY(headers(m)));
  properties[count++] = data_property(topic_key_, QAVREL_TRY(topic(m)));
  napi_value partition, offset;
  QAVREL_NAPI(napi_create_int32(env_, m.partition, &partition), "Failed to create napi Number from i32");
  properties[count++] = data_property(partition_key_, partition);
  QAVREL_NAPI(napi_create_int64(env_, m.offset, &offset), "Failed to create napi Number from i64");
  properties[count++] = data_property(offset_key_, offset);
  QAVREL_NAPI(napi_define_properties(env_, object, count, properties), "Failed to set property with field `payload`");
  return object;
}

JsResult<napi_value> MessageWriter::array(const std::vector<rdkafka::ConsumedMessage>& messages) {
  std::vector<napi_value> values;
  values.reserve(messages.size());
  for (const auto& m : messages) values.push_back(QAVREL_TRY(message(*m)));
  return array_of(env_, values);
}

JsResult<napi_value> array_of(napi_env env, const std::vector<napi_value>& values) {
  // Index names, made once per thread and kept: "0", "1", ...
  thread_local std::vector<std::string> names;
  while (names.size() < values.size()) names.push_back(std::to_string(names.size()));
  napi_value array;
  QAVREL_NAPI(napi_create_array_with_length(env, values.size(), &array), "Failed to create napi Array");
  if (values.empty()) return array;
  std::vector<napi_property_descriptor> elements(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    elements[i] = napi_property_descriptor{names[i].c_str(), nullptr, nullptr, nullptr, nullptr, values[i],
                                           kDataProperty, nullptr};
  }
  QAVREL_NAPI(napi_define_properties(env, array, elements.size(), elements.data()),
              "Failed to set element with index `0`");
  return array;
}

}  // namespace qavrel::kafka::consumer
