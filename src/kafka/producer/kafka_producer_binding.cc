// KafkaProducer's methods: send, flush and inFlightCount.
#include <node_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kafka/classes.h"
#include "kafka/producer/kafka_producer.h"
#include "napi/convert.h"
#include "napi/promise.h"
#include "napi/registry.h"

namespace qavrel::kafka {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using producer::DeliveryOutcome;
using producer::KafkaProducer;
using producer::MessageProducer;

namespace {

using ProducerHandle = std::shared_ptr<KafkaProducer>;

JsResult<ProducerHandle> unwrap_kafka_producer(napi_env env, napi_value this_arg) {
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaProducerType, "Failed to unwrap exclusive reference of `KafkaProducer` type from napi value"));
  return *static_cast<ProducerHandle*>(native);
}

JsResult<napi::HeldBytes> held_field(napi_env env, napi_value value) {
  return napi::HeldBytes::from_buffer(env, value);
}

JsResult<std::unordered_map<std::string, napi::HeldBytes>> read_headers(napi_env env, napi_value value) {
  napi_value names;
  QAVREL_NAPI(napi_get_property_names(env, value, &names), "Failed to get property names of given object");
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, names, &length), "Failed to get Array length");
  std::unordered_map<std::string, napi::HeldBytes> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value name, text, item;
    QAVREL_NAPI(napi_get_element(env, names, i, &name), fmt::format("Failed to get element with index `{}`", i));
    QAVREL_NAPI(napi_coerce_to_string(env, name, &text), "Failed to convert napi value into String");
    std::string key = QAVREL_TRY(napi::to_string(env, text));
    QAVREL_NAPI(napi_get_property(env, value, text, &item), fmt::format("Failed to get property with field `{}`", key));
    if (QAVREL_TRY(napi::type_of(env, item)) == napi_undefined) continue;
    out.insert_or_assign(std::move(key), QAVREL_TRY(napi::HeldBytes::from_buffer(env, item)));
  }
  return out;
}

struct MessageKeys {
  napi::FieldKey payload, key, headers;
  static JsResult<MessageKeys> make(napi_env env) {
    return MessageKeys{QAVREL_TRY(napi::make_field_key(env, "payload")), QAVREL_TRY(napi::make_field_key(env, "key")),
                       QAVREL_TRY(napi::make_field_key(env, "headers"))};
  }
};

JsResult<MessageProducer> read_message(napi_env env, napi_value value, const MessageKeys& keys) {
  constexpr const char* kRecord = "MessageProducer";
  MessageProducer m;
  m.payload = QAVREL_TRY(napi::read_required_field(env, value, kRecord, keys.payload, held_field));
  m.key = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, keys.key, held_field));
  m.headers = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, keys.headers, read_headers));
  return m;
}

JsResult<std::vector<MessageProducer>> read_messages(napi_env env, napi_value value) {
  bool is_array = false;
  QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether the given value is an Array");
  if (!is_array) return Err(BindingError(Status::InvalidArg(), "Given value is not an Array"));
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  MessageKeys keys = QAVREL_TRY(MessageKeys::make(env));
  std::vector<MessageProducer> out;
  // The length of an array alone (a sparse one may claim billions) sets aside only bounded room.
  out.reserve(std::min<uint32_t>(length, 1u << 16));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    QAVREL_NAPI(napi_get_element(env, value, i, &element), fmt::format("Failed to get element with index `{}`", i));
    out.push_back(QAVREL_TRY(read_message(env, element, keys)));
  }
  return out;
}

struct ProducerRecord {
  std::string topic;
  std::vector<MessageProducer> messages;
  // When the messages were read in one sweep: the array that keeps all their Buffers alive.
  napi::HeldBytes buffers;
};

// One sweep over the messages in JavaScript: every Buffer (payloads, keys, header values) into
// one array, which a single reference then keeps alive, and per message whether it has a key and
// how many headers. Anything out of the ordinary gives null, and the messages are then read one
// property at a time, which also words the error.
constexpr const char* kMessageSweep = R"JS((function (messages) {
  const n = messages.length;
  const buffers = [];
  const layout = new Int32Array(2 * n);
  const names = [];
  for (let i = 0; i < n; i++) {
    const m = messages[i];
    if (m === null || typeof m !== 'object') return null;
    const payload = m.payload;
    if (!ArrayBuffer.isView(payload)) return null;
    buffers.push(payload);
    const key = m.key;
    if (key !== undefined) {
      if (!ArrayBuffer.isView(key)) return null;
      buffers.push(key);
      layout[2 * i] = 1;
    }
    const headers = m.headers;
    if (headers !== undefined) {
      if (headers === null || typeof headers !== 'object') return null;
      let count = 0;
      for (const name in headers) {
        const value = headers[name];
        if (value === undefined) continue;
        if (!ArrayBuffer.isView(value)) return null;
        names.push(name);
        buffers.push(value);
        count++;
      }
      layout[2 * i + 1] = count;
    }
  }
  return [buffers, layout, names];
}))JS";

JsResult<napi::HeldBytes> buffer_at(napi_env env, napi_value array, uint32_t index) {
  napi_value value;
  QAVREL_NAPI(napi_get_element(env, array, index, &value), fmt::format("Failed to get element with index `{}`", index));
  void* data = nullptr;
  size_t size = 0;
  QAVREL_NAPI(napi_get_buffer_info(env, value, &data, &size), "Failed to get Buffer pointer and length");
  return napi::HeldBytes::borrowed(data, size);
}

// The sweep's result, or nothing when the messages need reading one by one.
JsResult<bool> sweep_messages(napi_env env, napi_value messages, ProducerRecord& record) {
  napi_value sweep = QAVREL_TRY(napi::script_function(env, "message_sweep", kMessageSweep));
  napi_value undefined = QAVREL_TRY(napi::undefined_value(env));
  napi_value result;
  if (napi_status s = napi_call_function(env, undefined, sweep, 1, &messages, &result); s != napi_ok) {
    // A getter or proxy threw: that exception is what the call throws.
    return Err(BindingError(Status(s), "Failed to read the messages"));
  }
  if (QAVREL_TRY(napi::type_of(env, result)) != napi_object) return false;
  napi_value buffers, layout_value, names;
  QAVREL_NAPI(napi_get_element(env, result, 0, &buffers), "Failed to get element with index `0`");
  QAVREL_NAPI(napi_get_element(env, result, 1, &layout_value), "Failed to get element with index `1`");
  QAVREL_NAPI(napi_get_element(env, result, 2, &names), "Failed to get element with index `2`");
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  QAVREL_NAPI(napi_get_typedarray_info(env, layout_value, &type, &length, &data, nullptr, nullptr),
              "Failed to read the message layout");
  const int32_t* layout = static_cast<const int32_t*>(data);
  const size_t count = length / 2;
  record.buffers = QAVREL_TRY(napi::HeldBytes::hold(env, buffers));
  record.messages.reserve(count);
  uint32_t b = 0, h = 0;
  for (size_t i = 0; i < count; ++i) {
    MessageProducer m;
    m.payload = QAVREL_TRY(buffer_at(env, buffers, b++));
    if (layout[2 * i]) m.key = QAVREL_TRY(buffer_at(env, buffers, b++));
    if (int32_t headers = layout[2 * i + 1]; headers > 0) {
      auto& map = m.headers.emplace();
      for (int32_t k = 0; k < headers; ++k) {
        napi_value name;
        QAVREL_NAPI(napi_get_element(env, names, h++, &name), "Failed to get a header name");
        map.insert_or_assign(QAVREL_TRY(napi::to_string(env, name)), QAVREL_TRY(buffer_at(env, buffers, b++)));
      }
    }
    record.messages.push_back(std::move(m));
  }
  return true;
}

JsResult<ProducerRecord> read_producer_record(napi_env env, napi_value value) {
  constexpr const char* kRecord = "ProducerRecord";
  ProducerRecord r;
  r.topic = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "topic", napi::to_string));
  auto messages = QAVREL_TRY(napi::get_field(env, value, "messages"));
  bool is_array = false;
  uint32_t length = 0;
  // A sweep sets room aside for the array's length up front, which an array that only claims a
  // huge length must not decide: those are read one element at a time.
  if (messages && napi_is_array(env, *messages, &is_array) == napi_ok && is_array &&
      napi_get_array_length(env, *messages, &length) == napi_ok && length <= (1u << 22)) {
    auto swept = sweep_messages(env, *messages, r);
    if (!swept.ok()) return Err(napi::with_field_suffix(std::move(swept).error(), kRecord, "messages"));
    if (swept.value()) return r;
    r.buffers.reset();
    r.messages.clear();
  }
  r.messages = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "messages", read_messages));
  return r;
}

// Makes the outcome objects in JavaScript, where an object literal costs a fraction of the
// property sets that Node-API would need: the numbers come over in typed arrays.
constexpr const char* kOutcomeBuilder = R"JS((function (topics, topicIndex, partitions, offsets) {
  const n = partitions.length;
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    out[i] = { topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] };
  }
  return out;
}))JS";

template <class T>
JsResult<napi_value> typed_array(napi_env env, napi_typedarray_type type, const std::vector<T>& values) {
  void* data = nullptr;
  napi_value buffer, array;
  QAVREL_NAPI(napi_create_arraybuffer(env, values.size() * sizeof(T), &data, &buffer), "Failed to create napi ArrayBuffer");
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
  QAVREL_NAPI(napi_create_typedarray(env, type, values.size(), buffer, 0, &array), "Failed to create napi TypedArray");
  return array;
}

JsResult<napi_value> send_results_to_js(napi_env env, const std::vector<DeliveryOutcome>& outcomes) {
  if (outcomes.empty()) {
    napi_value array;
    QAVREL_NAPI(napi_create_array_with_length(env, 0, &array), "Failed to create napi Array");
    return array;
  }
  std::vector<const producer::TopicName*> topic_texts;
  std::vector<uint32_t> topic_index(outcomes.size());
  std::vector<int32_t> partitions(outcomes.size());
  std::vector<double> offsets(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const DeliveryOutcome& o = outcomes[i];
    // Outcomes of one call share their topic; those of a flush seldom have more than a few.
    size_t t = 0;
    while (t < topic_texts.size() && *topic_texts[t] != o.topic && **topic_texts[t] != *o.topic) ++t;
    if (t == topic_texts.size()) topic_texts.push_back(&o.topic);
    topic_index[i] = static_cast<uint32_t>(t);
    partitions[i] = o.partition;
    offsets[i] = static_cast<double>(o.offset);
  }
  napi_value topics;
  QAVREL_NAPI(napi_create_array_with_length(env, topic_texts.size(), &topics), "Failed to create napi Array");
  for (size_t t = 0; t < topic_texts.size(); ++t) {
    QAVREL_NAPI(napi_set_element(env, topics, static_cast<uint32_t>(t), QAVREL_TRY(napi::make_string(env, **topic_texts[t]))),
                fmt::format("Failed to set element with index `{}`", t));
  }
  napi_value args[4] = {topics, QAVREL_TRY(typed_array(env, napi_uint32_array, topic_index)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, partitions)),
                        QAVREL_TRY(typed_array(env, napi_float64_array, offsets))};
  napi_value builder = QAVREL_TRY(napi::script_function(env, "outcome_builder", kOutcomeBuilder));
  napi_value undefined = QAVREL_TRY(napi::undefined_value(env));
  napi_value array;
  QAVREL_NAPI(napi_call_function(env, undefined, builder, 4, args, &array), "Failed to make the outcome objects");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const DeliveryOutcome& o = outcomes[i];
    if (!o.error) continue;
    napi_value obj;
    QAVREL_NAPI(napi_get_element(env, array, static_cast<uint32_t>(i), &obj),
                fmt::format("Failed to get element with index `{}`", i));
    napi_value err = QAVREL_TRY(napi::make_object(env));
    QAVREL_TRY(napi::set_field(env, err, "code", QAVREL_TRY(napi::make_int32(env, o.error->code))));
    QAVREL_TRY(napi::set_field(env, err, "message", QAVREL_TRY(napi::make_string(env, o.error->message))));
    QAVREL_TRY(napi::set_field(env, obj, "error", err));
  }
  return array;
}

// A send's result: its outcomes or its error, and always the record, so that the caller's
// Buffers are let go on the JavaScript thread in one go, whichever way the call ended.
struct SendResult {
  JsResult<std::vector<DeliveryOutcome>> outcomes;
  std::shared_ptr<ProducerRecord> record;

  // The environment is gone: its references can no longer be released, only forgotten.
  void abandon() {
    if (!record) return;
    record->buffers.forget();
    for (auto& m : record->messages) {
      m.payload.forget();
      if (m.key) m.key->forget();
      if (m.headers) for (auto& [name, value] : *m.headers) value.forget();
    }
  }
};

JsResult<napi_value> resolve_send(napi_env env, SendResult& result) {
  result.record.reset();
  if (!result.outcomes.ok()) return Err(std::move(result.outcomes).error());
  return send_results_to_js(env, result.outcomes.value());
}

JsResult<napi_value> resolve_delivery_outcomes(napi_env env, std::vector<DeliveryOutcome>& outcomes) {
  return send_results_to_js(env, outcomes);
}

// Reads `this`, takes the reference on it and unwraps the producer; the reference is released
// again when a later step fails.
struct PromiseCall {
  napi::CallArgs args;
  napi_ref this_ref = nullptr;
  ProducerHandle producer;
};

JsResult<PromiseCall> begin_promise_call(napi_env env, napi_callback_info info, size_t argc) {
  PromiseCall call;
  call.args = QAVREL_TRY(napi::get_call_args(env, info, argc));
  call.this_ref = QAVREL_TRY(napi::take_this_ref(env, call.args.this_arg));
  auto producer = unwrap_kafka_producer(env, call.args.this_arg);
  if (!producer.ok()) {
    napi::release_this_ref(env, call.this_ref);
    return Err(std::move(producer).error());
  }
  call.producer = producer.value();
  return call;
}

}  // namespace

namespace producer_js {

napi_value send(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 1));
    auto record = read_producer_record(env, call.args.arg(0));
    if (!record.ok()) {
      napi::release_this_ref(env, call.this_ref);
      return Err(std::move(record).error());
    }
    auto shared = std::make_shared<ProducerRecord>(std::move(record).value());
    ProducerHandle producer = call.producer;
    return napi::start_promise<SendResult>(
        env, call.this_ref,
        [producer, shared]() mutable -> JsResult<SendResult> {
          auto outcomes = producer::send_messages(*producer, shared->topic, shared->messages);
          return SendResult{std::move(outcomes), std::move(shared)};
        },
        resolve_send);
  });
}

napi_value flush(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 0));
    ProducerHandle producer = call.producer;
    return napi::start_promise<std::vector<DeliveryOutcome>>(
        env, call.this_ref, [producer]() { return producer::flush_and_collect(*producer); },
        resolve_delivery_outcomes);
  });
}

napi_value in_flight_count(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 0));
    ProducerHandle producer = QAVREL_TRY(unwrap_kafka_producer(env, args.this_arg));
    return napi::make_int32(env, rd_kafka_outq_len(producer->producer->handle()));
  });
}

}  // namespace producer_js
}  // namespace qavrel::kafka
