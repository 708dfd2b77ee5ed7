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
#include "runtime/runtime.h"

namespace qavrel::kafka {

using napi::BindingError;
using napi::JsResult;
using napi::JsStatus;
using napi::Status;
using producer::DeliveryOutcome;
using producer::KafkaProducer;
using producer::MessageProducer;

namespace {

using producer::ProducerHandle;

JsResult<ProducerHandle> unwrap_kafka_producer(napi_env env, napi_value this_arg) {
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaProducerType, "Failed to unwrap exclusive reference of `KafkaProducer` type from napi value"));
  return *static_cast<ProducerHandle*>(native);
}

// Copies the bytes of a Buffer (or any other view) into the record's arena: what the caller
// does with the Buffer after `send` returns no longer matters.
JsResult<producer::ByteSpan> copy_bytes(napi_env env, napi_value value, producer::ByteArena& arena) {
  bool is_view = false;
  if (napi_is_buffer(env, value, &is_view) != napi_ok || !is_view) {
    return Err(BindingError(Status::InvalidArg(), "Failed to get Buffer pointer and length"));
  }
  void* data = nullptr;
  size_t size = 0;
  QAVREL_NAPI(napi_get_buffer_info(env, value, &data, &size), "Failed to get Buffer pointer and length");
  return arena.copy(data, size);
}

// A header name is read from the key value itself, so that a name with a NUL character keeps
// every character.
JsResult<producer::ByteSpan> copy_name(napi_env env, napi_value name, producer::ByteArena& arena,
                                        std::string& scratch) {
  size_t length = 0;
  QAVREL_NAPI(napi_get_value_string_utf8(env, name, nullptr, 0, &length), "Failed to convert napi value into String");
  scratch.resize(length + 1);
  QAVREL_NAPI(napi_get_value_string_utf8(env, name, scratch.data(), scratch.size(), &length),
              "Failed to convert napi value into String");
  return arena.copy(scratch.data(), length);
}

JsStatus read_headers(napi_env env, napi_value value, producer::ByteArena& arena,
                      std::vector<producer::MessageHeader>& out, std::string& scratch) {
  napi_value names;
  QAVREL_NAPI(napi_get_property_names(env, value, &names), "Failed to get property names of given object");
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, names, &length), "Failed to get Array length");
  for (uint32_t i = 0; i < length; ++i) {
    napi_value name, text, item;
    QAVREL_NAPI(napi_get_element(env, names, i, &name), fmt::format("Failed to get element with index `{}`", i));
    QAVREL_NAPI(napi_coerce_to_string(env, name, &text), "Failed to convert napi value into String");
    QAVREL_NAPI(napi_get_property(env, value, text, &item), "Failed to get property of given object");
    if (QAVREL_TRY(napi::type_of(env, item)) == napi_undefined) continue;
    producer::ByteSpan header_name = QAVREL_TRY(copy_name(env, text, arena, scratch));
    out.push_back(producer::MessageHeader{header_name, QAVREL_TRY(copy_bytes(env, item, arena))});
  }
  return Unit{};
}

struct MessageKeys {
  napi::FieldKey payload, key, headers;
  static JsResult<MessageKeys> make(napi_env env) {
    return MessageKeys{QAVREL_TRY(napi::make_field_key(env, "payload")), QAVREL_TRY(napi::make_field_key(env, "key")),
                       QAVREL_TRY(napi::make_field_key(env, "headers"))};
  }
};

struct ProducerRecord {
  std::string topic;
  std::vector<MessageProducer> messages;
  producer::ByteArena arena;
};

JsResult<MessageProducer> read_message(napi_env env, napi_value value, const MessageKeys& keys,
                                       producer::ByteArena& arena, std::string& scratch) {
  constexpr const char* kRecord = "MessageProducer";
  auto bytes = [&](napi_env e, napi_value v) { return copy_bytes(e, v, arena); };
  MessageProducer m;
  m.payload = QAVREL_TRY(napi::read_required_field(env, value, kRecord, keys.payload, bytes));
  m.key = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, keys.key, bytes));
  auto headers = napi::get_field(env, value, keys.headers);
  if (!headers.ok()) return Err(napi::with_field_suffix(std::move(headers).error(), kRecord, "headers"));
  if (headers.value()) {
    if (auto read = read_headers(env, *headers.value(), arena, m.headers, scratch); !read.ok()) {
      return Err(napi::with_field_suffix(std::move(read).error(), kRecord, "headers"));
    }
  }
  return m;
}

// Reads messages `from` .. `length` - 1 one property at a time; this also words every error.
JsStatus read_messages_one_by_one(napi_env env, napi_value value, uint32_t from, uint32_t length,
                                  ProducerRecord& record) {
  MessageKeys keys = QAVREL_TRY(MessageKeys::make(env));
  std::string scratch;
  for (uint32_t i = from; i < length; ++i) {
    napi_value element;
    QAVREL_NAPI(napi_get_element(env, value, i, &element), fmt::format("Failed to get element with index `{}`", i));
    record.messages.push_back(QAVREL_TRY(read_message(env, element, keys, record.arena, scratch)));
  }
  return Unit{};
}

// One sweep over the messages in JavaScript, where a property read costs a fraction of a
// Node-API call: every payload, key and header value goes to `take` (native, below) in groups
// of up to 16 arguments, in message order, every header name into `names`, and per message into
// `layout` (made natively) whether it has a key and how many headers. It reads each property
// once, in the order the field-by-field reader does, checks no type (`take` does) and reaches no
// global: it stops at the first message that it cannot take as it is and says where.
constexpr const char* kMessageSweep = R"JS((function (messages, n, layout, take) {
  'use strict';
  const names = [];
  const g = [];
  let k = 0;
  let h = 0;
  let i = 0;
  const put = (view) => {
    g[k++] = view;
    if (k === 16) {
      take(16, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
      k = 0;
    }
  };
  for (; i < n; i++) {
    const m = messages[i];
    if (m === null || typeof m !== 'object') break;
    const payload = m.payload;
    if (payload === undefined) break;
    const key = m.key;
    const headers = m.headers;
    if (headers !== undefined && (headers === null || typeof headers !== 'object')) break;
    put(payload);
    if (key !== undefined) {
      put(key);
      layout[2 * i] = 1;
    }
    if (headers !== undefined) {
      let count = 0;
      for (const name in headers) {
        const item = headers[name];
        if (item === undefined) continue;
        names[h++] = name;
        put(item);
        count++;
      }
      layout[2 * i + 1] = count;
    }
  }
  if (k > 0) take(k, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return [names, i];
}))JS";

// Longer arrays are read one by one: the sweep's layout takes room for every message up front.
constexpr uint32_t kSweepLimit = 1u << 22;

// Where the sweep's `take` puts the bytes of the views it is given: the sweep in progress on
// this thread (a getter may start another send inside a sweep, whose own sweep comes and goes
// in between two calls of `take`).
struct SweepTarget {
  producer::ByteArena* arena = nullptr;
  std::vector<producer::ByteSpan> spans;
  // The index of the first view that is no Buffer; nothing from there on is taken.
  std::optional<size_t> refused;
  // What a copy threw (an allocation that failed): rethrown once the sweep is back.
  std::exception_ptr failure;
};
thread_local SweepTarget* sweep_target = nullptr;

napi_value take_views(napi_env env, napi_callback_info info) {
  SweepTarget* target = sweep_target;
  if (!target || target->refused) return nullptr;
  size_t argc = 17;
  napi_value argv[17];
  uint32_t count = 0;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1 ||
      napi_get_value_uint32(env, argv[0], &count) != napi_ok || count > argc - 1) {
    target->refused = target->spans.size();
    return nullptr;
  }
  for (uint32_t k = 0; k < count; ++k) {
    void* data = nullptr;
    size_t size = 0;
    if (napi_get_buffer_info(env, argv[1 + k], &data, &size) != napi_ok) {
      target->refused = target->spans.size();
      return nullptr;
    }
    try {
      target->spans.push_back(target->arena->copy(data, size));
    } catch (...) {
      // Nothing may be thrown into the host.
      target->failure = std::current_exception();
      target->refused = target->spans.size();
      return nullptr;
    }
  }
  return nullptr;
}

// Takes the sweep's messages while everything it hands back is what it must be. Returns the
// index of the first message still to read, or nothing when the sweep's result is unusable.
JsResult<std::optional<uint32_t>> take_sweep(napi_env env, napi_value messages, uint32_t length,
                                             ProducerRecord& record) {
  void* layout_data = nullptr;
  napi_value layout_buffer, layout, count, result;
  QAVREL_NAPI(napi_create_arraybuffer(env, size_t{length} * 2 * sizeof(int32_t), &layout_data, &layout_buffer),
              "Failed to create napi ArrayBuffer");
  QAVREL_NAPI(napi_create_typedarray(env, napi_int32_array, size_t{length} * 2, layout_buffer, 0, &layout),
              "Failed to create napi TypedArray");
  QAVREL_NAPI(napi_create_uint32(env, length, &count), "Failed to create napi Number");
  napi_value sweep = QAVREL_TRY(napi::script_function(env, "message_sweep", kMessageSweep));
  napi_value take = QAVREL_TRY(napi::native_function(env, "message_take", take_views));
  napi_value undefined = QAVREL_TRY(napi::undefined_value(env));
  napi_value args[4] = {messages, count, layout, take};
  SweepTarget target;
  target.arena = &record.arena;
  target.spans.reserve(size_t{length} * 2);
  SweepTarget* outer = std::exchange(sweep_target, &target);
  napi_status called = napi_call_function(env, undefined, sweep, 4, args, &result);
  sweep_target = outer;
  if (target.failure) std::rethrow_exception(target.failure);
  if (called != napi_ok) {
    // A getter or proxy threw: that exception is what the call throws.
    return Err(BindingError(Status(called), "Failed to read the messages"));
  }
  napi_value names, stop;
  uint32_t parts = 0, names_length = 0, stopped = 0;
  bool is_array = false;
  if (napi_is_array(env, result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, result, &parts) != napi_ok || parts != 2 ||
      napi_get_element(env, result, 0, &names) != napi_ok || napi_get_element(env, result, 1, &stop) != napi_ok ||
      napi_get_array_length(env, names, &names_length) != napi_ok ||
      napi_get_value_uint32(env, stop, &stopped) != napi_ok || stopped > length) {
    return std::optional<uint32_t>{};
  }
  const int32_t* shape = static_cast<const int32_t*>(layout_data);
  uint64_t want_views = 0, want_names = 0;
  for (uint32_t i = 0; i < stopped; ++i) {
    if (shape[2 * i] < 0 || shape[2 * i] > 1 || shape[2 * i + 1] < 0) return std::optional<uint32_t>{};
    want_views += 1 + uint64_t(shape[2 * i]) + uint64_t(shape[2 * i + 1]);
    want_names += uint64_t(shape[2 * i + 1]);
  }
  const size_t taken = target.spans.size();
  if (want_names != names_length || (!target.refused && want_views != taken) || taken > want_views) {
    return std::optional<uint32_t>{};
  }

  record.messages.reserve(stopped);
  std::string scratch;
  size_t v = 0;
  uint32_t h = 0;
  for (uint32_t i = 0; i < stopped; ++i) {
    const size_t views = 1 + size_t(shape[2 * i]) + size_t(shape[2 * i + 1]);
    // Something of this message is no Buffer: it is read again on its own, which words the error.
    if (v + views > taken) return std::optional<uint32_t>{i};
    MessageProducer m;
    m.payload = target.spans[v++];
    if (shape[2 * i]) m.key = target.spans[v++];
    if (shape[2 * i + 1]) m.headers.reserve(shape[2 * i + 1]);
    for (int32_t k = 0; k < shape[2 * i + 1]; ++k) {
      napi_value name;
      producer::MessageHeader header;
      bool ok = napi_get_element(env, names, h++, &name) == napi_ok;
      if (ok) {
        auto copied = copy_name(env, name, record.arena, scratch);
        ok = copied.ok();
        if (ok) header.name = copied.value();
      }
      if (!ok) return std::optional<uint32_t>{i};
      header.value = target.spans[v++];
      m.headers.push_back(header);
    }
    record.messages.push_back(std::move(m));
  }
  return std::optional<uint32_t>{stopped};
}

JsStatus read_messages(napi_env env, napi_value value, ProducerRecord& record) {
  bool is_array = false;
  QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether the given value is an Array");
  if (!is_array) return Err(BindingError(Status::InvalidArg(), "Given value is not an Array"));
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  uint32_t from = 0;
  if (length > 0 && length <= kSweepLimit) {
    auto swept = QAVREL_TRY(take_sweep(env, value, length, record));
    if (swept) {
      from = *swept;
    } else {
      record.messages.clear();
    }
  }
  // The length of an array alone (a sparse one may claim billions) sets aside only bounded room.
  if (from < length) record.messages.reserve(record.messages.size() + std::min<uint32_t>(length - from, 1u << 16));
  return read_messages_one_by_one(env, value, from, length, record);
}

JsResult<ProducerRecord> read_producer_record(napi_env env, napi_value value) {
  constexpr const char* kRecord = "ProducerRecord";
  ProducerRecord r;
  r.topic = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "topic", napi::to_string));
  auto messages = QAVREL_TRY(napi::get_field(env, value, "messages"));
  if (!messages) return Err(napi::missing_field("messages"));
  if (auto read = read_messages(env, *messages, r); !read.ok()) {
    return Err(napi::with_field_suffix(std::move(read).error(), kRecord, "messages"));
  }
  return r;
}

// Makes the outcome objects in JavaScript, where an object literal costs a fraction of the
// property sets that Node-API would need. It reaches no global and no prototype: the count comes
// as an argument, the numbers in typed arrays made natively, the result is an array literal
// written by index, and object literals define their properties whatever setters user code put
// on Object.prototype. The caller still checks the result's length.
constexpr const char* kOutcomeBuilder = R"JS((function (n, topics, topicIndex, partitions, offsets, errorIndex, codes, messages) {
  'use strict';
  const out = [];
  for (let i = 0; i < n; i++) {
    const e = errorIndex[i];
    out[i] = e < 0
      ? { topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] }
      : { topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i],
          error: { code: codes[e], message: messages[e] } };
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

// One object at a time through Node-API: the path when the builder's result is not what it must be.
JsResult<napi_value> outcomes_one_by_one(napi_env env, const std::vector<DeliveryOutcome>& outcomes) {
  napi_value array;
  QAVREL_NAPI(napi_create_array_with_length(env, outcomes.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const DeliveryOutcome& o = outcomes[i];
    napi_value obj = QAVREL_TRY(napi::make_object(env));
    QAVREL_TRY(napi::set_field(env, obj, "topic", QAVREL_TRY(napi::make_string(env, *o.topic))));
    QAVREL_TRY(napi::set_field(env, obj, "partition", QAVREL_TRY(napi::make_int32(env, o.partition))));
    QAVREL_TRY(napi::set_field(env, obj, "offset", QAVREL_TRY(napi::make_int64(env, o.offset))));
    if (o.error) {
      napi_value err = QAVREL_TRY(napi::make_object(env));
      QAVREL_TRY(napi::set_field(env, err, "code", QAVREL_TRY(napi::make_int32(env, o.error->code))));
      QAVREL_TRY(napi::set_field(env, err, "message", QAVREL_TRY(napi::make_string(env, o.error->message))));
      QAVREL_TRY(napi::set_field(env, obj, "error", err));
    }
    QAVREL_NAPI(napi_set_element(env, array, static_cast<uint32_t>(i), obj),
                fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

JsResult<napi_value> send_results_to_js(napi_env env, const std::vector<DeliveryOutcome>& outcomes) {
  if (outcomes.empty()) {
    napi_value array;
    QAVREL_NAPI(napi_create_array_with_length(env, 0, &array), "Failed to create napi Array");
    return array;
  }
  const size_t n = outcomes.size();
  std::vector<const producer::TopicName*> topic_texts;
  std::vector<uint32_t> topic_index(n);
  std::vector<int32_t> partitions(n);
  std::vector<double> offsets(n);
  std::vector<int32_t> error_index(n, -1);
  std::vector<int32_t> codes;
  std::vector<const std::string*> error_texts;
  for (size_t i = 0; i < n; ++i) {
    const DeliveryOutcome& o = outcomes[i];
    // Outcomes of one call share their topic; those of a flush seldom have more than a few.
    size_t t = 0;
    while (t < topic_texts.size() && *topic_texts[t] != o.topic && **topic_texts[t] != *o.topic) ++t;
    if (t == topic_texts.size()) topic_texts.push_back(&o.topic);
    topic_index[i] = static_cast<uint32_t>(t);
    partitions[i] = o.partition;
    offsets[i] = static_cast<double>(o.offset);
    if (o.error) {
      error_index[i] = static_cast<int32_t>(codes.size());
      codes.push_back(o.error->code);
      error_texts.push_back(&o.error->message);
    }
  }
  napi_value topics, messages, count;
  QAVREL_NAPI(napi_create_array_with_length(env, topic_texts.size(), &topics), "Failed to create napi Array");
  for (size_t t = 0; t < topic_texts.size(); ++t) {
    QAVREL_NAPI(napi_set_element(env, topics, static_cast<uint32_t>(t), QAVREL_TRY(napi::make_string(env, **topic_texts[t]))),
                fmt::format("Failed to set element with index `{}`", t));
  }
  QAVREL_NAPI(napi_create_array_with_length(env, error_texts.size(), &messages), "Failed to create napi Array");
  for (size_t e = 0; e < error_texts.size(); ++e) {
    QAVREL_NAPI(napi_set_element(env, messages, static_cast<uint32_t>(e), QAVREL_TRY(napi::make_string(env, *error_texts[e]))),
                fmt::format("Failed to set element with index `{}`", e));
  }
  QAVREL_NAPI(napi_create_uint32(env, static_cast<uint32_t>(n), &count), "Failed to create napi Number");
  napi_value args[8] = {count,
                        topics,
                        QAVREL_TRY(typed_array(env, napi_uint32_array, topic_index)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, partitions)),
                        QAVREL_TRY(typed_array(env, napi_float64_array, offsets)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, error_index)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, codes)),
                        messages};
  napi_value builder = QAVREL_TRY(napi::script_function(env, "outcome_builder", kOutcomeBuilder));
  napi_value undefined = QAVREL_TRY(napi::undefined_value(env));
  napi_value array;
  QAVREL_NAPI(napi_call_function(env, undefined, builder, 8, args, &array), "Failed to make the outcome objects");
  bool is_array = false;
  uint32_t length = 0;
  if (napi_is_array(env, array, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, array, &length) != napi_ok || length != n) {
    return outcomes_one_by_one(env, outcomes);
  }
  return array;
}

// The outcome objects of one send, made from its record's slots: every outcome names the same
// topic, and most sends have no failure at all.
constexpr const char* kSendOutcomeBuilder = R"JS((function (n, topic, partitions, offsets, errorIndex, codes, messages) {
  'use strict';
  const out = [];
  if (errorIndex === null) {
    for (let i = 0; i < n; i++) out[i] = { topic, partition: partitions[i], offset: offsets[i] };
    return out;
  }
  for (let i = 0; i < n; i++) {
    const e = errorIndex[i];
    out[i] = e < 0
      ? { topic, partition: partitions[i], offset: offsets[i] }
      : { topic, partition: partitions[i], offset: offsets[i], error: { code: codes[e], message: messages[e] } };
  }
  return out;
}))JS";

// A typed array of `n` elements for `fill` to write.
template <class T, class Fill>
JsResult<napi_value> filled_typed_array(napi_env env, napi_typedarray_type type, size_t n, Fill fill) {
  void* data = nullptr;
  napi_value buffer, array;
  QAVREL_NAPI(napi_create_arraybuffer(env, n * sizeof(T), &data, &buffer), "Failed to create napi ArrayBuffer");
  fill(static_cast<T*>(data));
  QAVREL_NAPI(napi_create_typedarray(env, type, n, buffer, 0, &array), "Failed to create napi TypedArray");
  return array;
}

JsResult<napi_value> send_record_to_js(napi_env env, const producer::SendBatch& batch) {
  const size_t n = batch.reported_count();
  const producer::SendBatch::Slot* slots = batch.reported();
  if (n == 0) {
    napi_value array;
    QAVREL_NAPI(napi_create_array_with_length(env, 0, &array), "Failed to create napi Array");
    return array;
  }
  std::vector<int32_t> codes;
  std::vector<std::string> error_texts;
  for (size_t i = 0; i < n; ++i) {
    if (slots[i].error == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    codes.push_back(slots[i].error);
    error_texts.push_back(rdkafka::KafkaError::message_production(slots[i].error).short_form());
  }
  napi_value count, error_index, error_codes, messages;
  QAVREL_NAPI(napi_create_uint32(env, static_cast<uint32_t>(n), &count), "Failed to create napi Number");
  napi_value topic = QAVREL_TRY(napi::make_string(env, *batch.topic()));
  napi_value partitions = QAVREL_TRY(filled_typed_array<int32_t>(env, napi_int32_array, n, [&](int32_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = slots[i].partition;
  }));
  napi_value offsets = QAVREL_TRY(filled_typed_array<double>(env, napi_float64_array, n, [&](double* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(slots[i].offset);
  }));
  if (codes.empty()) {
    QAVREL_NAPI(napi_get_null(env, &error_index), "Failed to get null");
    error_codes = messages = error_index;
  } else {
    error_index = QAVREL_TRY(filled_typed_array<int32_t>(env, napi_int32_array, n, [&](int32_t* out) {
      int32_t e = 0;
      for (size_t i = 0; i < n; ++i) out[i] = slots[i].error == RD_KAFKA_RESP_ERR_NO_ERROR ? -1 : e++;
    }));
    error_codes = QAVREL_TRY(typed_array(env, napi_int32_array, codes));
    QAVREL_NAPI(napi_create_array_with_length(env, error_texts.size(), &messages), "Failed to create napi Array");
    for (size_t e = 0; e < error_texts.size(); ++e) {
      QAVREL_NAPI(napi_set_element(env, messages, static_cast<uint32_t>(e), QAVREL_TRY(napi::make_string(env, error_texts[e]))),
                  fmt::format("Failed to set element with index `{}`", e));
    }
  }
  napi_value args[7] = {count, topic, partitions, offsets, error_index, error_codes, messages};
  napi_value builder = QAVREL_TRY(napi::script_function(env, "send_outcome_builder", kSendOutcomeBuilder));
  napi_value undefined = QAVREL_TRY(napi::undefined_value(env));
  napi_value array;
  QAVREL_NAPI(napi_call_function(env, undefined, builder, 7, args, &array), "Failed to make the outcome objects");
  bool is_array = false;
  uint32_t length = 0;
  if (napi_is_array(env, array, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, array, &length) != napi_ok || length != n) {
    return outcomes_one_by_one(env, batch.outcomes());
  }
  return array;
}

// Runs inside the thread-safe function's callback: a C++ exception must not leave it, it
// rejects the Promise instead.
JsResult<napi_value> resolve_delivery_outcomes(napi_env env, std::vector<DeliveryOutcome>& outcomes) {
  try {
    return send_results_to_js(env, outcomes);
  } catch (const std::exception& e) {
    return Err(BindingError(Status::GenericFailure(), e.what()));
  } catch (...) {
    return Err(BindingError(Status::GenericFailure(), "Unexpected native failure"));
  }
}

// The outcomes of a completed send, made from its record on the JavaScript thread, where the
// record's bytes are freed too (they were allocated there).
struct CompletedBox final : napi::SettleBox {
  explicit CompletedBox(std::shared_ptr<const producer::SendBatch> b) : batch(std::move(b)) {}
  std::shared_ptr<const producer::SendBatch> batch;
  JsResult<napi_value> settle_value(napi_env env) override {
    try {
      return send_record_to_js(env, *batch);
    } catch (const std::exception& e) {
      return Err(BindingError(Status::GenericFailure(), e.what()));
    } catch (...) {
      return Err(BindingError(Status::GenericFailure(), "Unexpected native failure"));
    }
  }
};

// The outcomes of a send, settled on the JavaScript thread.
struct OutcomesBox final : napi::SettleBox {
  explicit OutcomesBox(JsResult<std::vector<DeliveryOutcome>> r) : result(std::move(r)) {}
  JsResult<std::vector<DeliveryOutcome>> result;
  JsResult<napi_value> settle_value(napi_env env) override {
    if (!result.ok()) return Err(std::move(result).error());
    return resolve_delivery_outcomes(env, result.value());
  }
};

// Hands a send's result to its Promise's thread-safe function, with the reference on `this`.
class JsSendSettler final : public producer::SendSettler {
 public:
  JsSendSettler(napi_ref this_ref, const napi::DeferredPromise& deferred)
      : this_ref_(this_ref), deferred_(deferred.deferred), tsfn_(deferred.tsfn), gate_(deferred.gate) {}

 private:
  void deliver(std::shared_ptr<const producer::SendBatch> completed) override {
    hand_on(std::make_unique<CompletedBox>(std::move(completed)));
  }
  void deliver(JsResult<std::vector<DeliveryOutcome>> result) override {
    hand_on(std::make_unique<OutcomesBox>(std::move(result)));
  }
  void hand_on(std::unique_ptr<napi::SettleBox> box) {
    box->this_ref = this_ref_;
    box->deferred = deferred_;
    box->tsfn = tsfn_;
    box->gate = gate_;
    napi::deliver(std::move(box));
  }

  napi_ref this_ref_;
  napi_deferred deferred_;
  napi_threadsafe_function tsfn_;
  std::shared_ptr<napi::TsfnGate> gate_;
};

// The reference on `this` while a callback runs: released once, on every way out (an error or
// a C++ exception) until `start_promise` has taken it over.
class ThisRef {
 public:
  ThisRef(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ThisRef(const ThisRef&) = delete;
  ThisRef& operator=(const ThisRef&) = delete;
  ~ThisRef() { napi::release_this_ref(env_, ref_); }
  napi_ref get() const { return ref_; }
  // `start_promise` owns the reference once it has returned, whatever it returned.
  void taken_over() { ref_ = nullptr; }

 private:
  napi_env env_;
  napi_ref ref_;
};

// Reads `this`, takes the reference on it and unwraps the producer.
struct PromiseCall {
  napi::CallArgs args;
  std::unique_ptr<ThisRef> this_ref;
  ProducerHandle producer;
};

JsResult<PromiseCall> begin_promise_call(napi_env env, napi_callback_info info, size_t argc) {
  PromiseCall call;
  call.args = QAVREL_TRY(napi::get_call_args(env, info, argc));
  napi_ref ref = QAVREL_TRY(napi::take_this_ref(env, call.args.this_arg));
  try {
    call.this_ref = std::make_unique<ThisRef>(env, ref);
  } catch (...) {
    napi::release_this_ref(env, ref);
    throw;
  }
  call.producer = QAVREL_TRY(unwrap_kafka_producer(env, call.args.this_arg));
  return call;
}

template <class Body>
JsResult<napi_value> start_outcomes_promise(napi_env env, ThisRef& this_ref, Body body) {
  auto promise = napi::start_promise<std::vector<DeliveryOutcome>>(env, this_ref.get(), std::move(body),
                                                                   resolve_delivery_outcomes);
  this_ref.taken_over();
  return promise;
}

}  // namespace

namespace producer {

namespace {
// What a producer holds natively beyond its JavaScript object: its librdkafka client's threads
// with their stacks, sockets, queues and buffers, as a round figure.
constexpr int64_t kProducerWeight = int64_t{4} << 20;
}  // namespace

JsResult<napi_value> wrap_kafka_producer(napi_env env, std::unique_ptr<KafkaProducer> producer) {
  // The object holds its native producer through a shared handle: a body that runs when an
  // environment is torn down (a worker thread ending) keeps what it uses alive to its end.
  auto holder = std::make_unique<ProducerHandle>(std::move(producer));
  JsResult<napi_value> object = napi::new_class_instance(
      env, "KafkaProducer", kKafkaProducerPath, kKafkaProducerType, holder.release(), [](napi_env e, void* data, void*) {
        delete static_cast<ProducerHandle*>(data);
        int64_t total = 0;
        if (e) napi_adjust_external_memory(e, -kProducerWeight, &total);
      });
  if (object.ok()) {
    int64_t total = 0;
    napi_adjust_external_memory(env, kProducerWeight, &total);
  }
  return object;
}

}  // namespace producer

namespace producer_js {

napi_value send(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 1));
    auto shared = std::make_shared<ProducerRecord>(QAVREL_TRY(read_producer_record(env, call.args.arg(0))));
    napi::DeferredPromise deferred = QAVREL_TRY(napi::create_deferred_promise(env));
    auto settler = std::make_shared<JsSendSettler>(call.this_ref->get(), deferred);
    try {
      producer::send_messages(*call.producer, shared->topic, std::move(shared->messages), std::move(shared->arena),
                              settler);
    } catch (...) {
      // Nothing will settle the Promise: it stops counting as pending now, the reference on
      // `this` goes with the guard.
      napi::abandon_deferred_promise(env, deferred);
      throw;
    }
    call.this_ref->taken_over();
    return deferred.promise;
  });
}

napi_value flush(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 0));
    ProducerHandle producer = call.producer;
    return start_outcomes_promise(env, *call.this_ref, [producer]() { return producer::flush_and_collect(*producer); });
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
