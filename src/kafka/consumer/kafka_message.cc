/*
 * Copies received librdkafka messages into memory owned here and later turns those copies into
 * JavaScript objects. A single message goes through build_kafka_message and then
 * kafka_message_to_js, where each field has its own allocation that a Buffer can adopt. A batch
 * goes through MessageBatch::append, which packs the bytes into shared blocks and records them as
 * spans, and then to_js, which passes flat arrays to one script function that builds all the
 * objects. Both paths apply the same rules: names must be valid UTF-8, headers without a value are
 * dropped, and the last header of a name wins.
 */
#include "kafka/consumer/kafka_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "napi/convert.h"
#include "util/utf8.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

// Allocates with plain new[] because free_bytes later releases the memory with delete[]; the two
// must stay matched.
MessageBytes MessageBytes::copy_of(const void* bytes, size_t size) {
  MessageBytes out;
  out.size = size;
  // With size 0 `data` stays null and `bytes` is not read, so a null source pointer is fine.
  // bytes_to_buffer tests the size before it uses the pointer.
  if (size > 0) {
    out.data.reset(new uint8_t[size]);
    std::memcpy(out.data.get(), bytes, size);
  }
  return out;
}

JsResult<KafkaMessage> build_kafka_message(const rd_kafka_message_t& message, std::string_view payload) {
  KafkaMessage out;
  out.payload = MessageBytes::copy_of(payload.data(), payload.size());
  // The pointer decides, not the length: a non-null key of length 0 becomes a present but empty
  // key, while a null key is absent and kafka_message_to_js leaves the property out.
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
      // The name is checked before the value is looked at, so an invalid name fails the message
      // even when its header would be dropped for having no value.
      if (!is_valid_utf8(name_text)) {
        return Err(BindingError(Status::GenericFailure(), "A header name of a received message is not valid UTF-8"));
      }
      // A header with a null value is left out and does not displace an earlier one of the same
      // name. A non-null value of size 0 is kept as empty bytes.
      if (!value) continue;
      // Later headers replace earlier ones: `a=1` followed by `a=2` leaves only `a=2`.
      out.headers.insert_or_assign(std::string(name_text), MessageBytes::copy_of(value, size));
    }
  }
  // A message without a topic handle gets an empty topic name rather than an error.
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

// The handles belong to the handle scope open at this call, so the keys must be used within that
// scope and not stored for a later callback.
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

// Finalizer for a Buffer made by bytes_to_buffer; the host calls it when the Buffer no longer
// needs the memory allocated in MessageBytes::copy_of.
void free_bytes(napi_env, void* data, void*) { delete[] static_cast<uint8_t*>(data); }

// The Buffer takes the bytes over; where the host refuses external memory, they are copied.
JsResult<napi_value> bytes_to_buffer(napi_env env, MessageBytes bytes) {
  napi_value out;
  // Empty bytes have a null pointer, so an ordinary zero-length Buffer is made and no finalizer is
  // involved.
  if (bytes.size == 0) {
    void* data = nullptr;
    QAVREL_NAPI(napi_create_buffer(env, 0, &data, &out), "Failed to create napi Buffer");
    return out;
  }
  uint8_t* data = bytes.data.get();
  napi_status s = napi_create_external_buffer(env, bytes.size, data, free_bytes, nullptr, &out);
  // Ownership is given up only after the host has accepted the pointer. On the other paths `bytes`
  // still owns the memory and frees it on return; releasing earlier would leak it on failure.
  if (s == napi_ok) {
    (void)bytes.data.release();
    return out;
  }
  if (s != napi_no_external_buffers_allowed) return Err(BindingError(Status(s), "Failed to create napi Buffer"));
  QAVREL_NAPI(napi_create_buffer_copy(env, bytes.size, data, nullptr, &out), "Failed to create napi Buffer");
  return out;
}

// `key` is the property key actually used; `name` serves only the error text and should be the
// same name.
napi::JsStatus set(napi_env env, napi_value object, napi_value key, std::string_view name, napi_value value) {
  QAVREL_NAPI(napi_set_property(env, object, key, value),
              std::string("Failed to set property with field `").append(name).append("`"));
  return Unit{};
}

}  // namespace

// Takes the message by value because its payload, key and header bytes are moved into Buffers one
// after another. The order of the set calls fixes the property order of the object, which the
// batch builder script mirrors.
JsResult<napi_value> kafka_message_to_js(napi_env env, KafkaMessage message, const MessageKeys& keys) {
  napi_value object;
  QAVREL_NAPI(napi_create_object(env, &object), "Failed to create napi Object");
  QAVREL_TRY(set(env, object, keys.payload, "payload", QAVREL_TRY(bytes_to_buffer(env, std::move(message.payload)))));
  if (message.key) QAVREL_TRY(set(env, object, keys.key, "key", QAVREL_TRY(bytes_to_buffer(env, std::move(*message.key)))));
  // Created even when the message has no headers, so JavaScript finds an empty object instead of
  // undefined.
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
  // A JavaScript Number holds integers exactly only up to 2^53 - 1; larger offsets would be
  // rounded.
  QAVREL_NAPI(napi_create_int64(env, message.offset, &offset), "Failed to create napi Number from i64");
  QAVREL_TRY(set(env, object, keys.offset, "offset", offset));
  return object;
}

// ---- Batches -------------------------------------------------------------------------------------

namespace {

// Blocks start small (a batch of a few messages keeps little memory alive) and double up to a
// bound; a field larger than the bound gets a block of its own size.
constexpr size_t kFirstBlock = 16 * 1024;
constexpr size_t kLargestBlock = 1024 * 1024;

// Checks the names that must be text before anything is copied, so that a refused message
// leaves the batch as it was.
napi::JsStatus check_header_names(rd_kafka_headers_t* headers) {
  if (!headers) return Unit{};
  const size_t count = rd_kafka_header_cnt(headers);
  for (size_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    // Skips the same unreadable entries as the copying loop in append, so every name that loop
    // stores has been checked here.
    if (rd_kafka_header_get_all(headers, i, &name, &value, &size) != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    if (!is_valid_utf8(name ? std::string_view(name) : std::string_view())) {
      return Err(BindingError(Status::GenericFailure(), "A header name of a received message is not valid UTF-8"));
    }
  }
  return Unit{};
}

// The returned view points at the name held by librdkafka's topic handle, not at a copy; append
// copies it when it adds the topic to `topics_`.
JsResult<std::string_view> checked_topic(const rd_kafka_message_t& message) {
  const char* topic = message.rkt ? rd_kafka_topic_name(message.rkt) : "";
  std::string_view topic_text = topic ? std::string_view(topic) : std::string_view();
  if (!is_valid_utf8(topic_text)) {
    return Err(BindingError(Status::GenericFailure(), "The topic name of a received message is not valid UTF-8"));
  }
  return topic_text;
}

}  // namespace

// Appends the bytes to the last block and returns their position. Spans hold a block index and an
// offset instead of a pointer, so they stay valid when `blocks_` reallocates.
MessageBatch::Span MessageBatch::copy(const void* bytes, size_t size) {
  // An empty field uses no space and yields block 0, offset 0, size 0. It may be the only span in
  // the batch, which is why to_js makes sure that block 0 exists.
  if (size == 0) return Span{};
  // Only the last block is tried, and a field is never split. If 10,000 bytes are used in the
  // first 16,384-byte block, an 8,000-byte field does not fit in the remaining 6,384, so it starts
  // a new block of 32,768 and gets span {1, 0, 8000}.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
    // Capacity doubles from the last block up to the bound. After an oversized block of 3 MiB the
    // next one is 1 MiB again, unless its field needs more.
    const size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
    Block block;
    block.capacity = std::max(size, grown);
    block.data.reset(new uint8_t[block.capacity]);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  std::memcpy(block.data.get() + block.used, bytes, size);
  // The span must be taken before `used` advances, since the old value of `used` is the offset of
  // the bytes just written.
  Span span{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.used), static_cast<uint32_t>(size)};
  block.used += size;
  return span;
}

// Everything that can be refused is checked before the batch changes: header names first, then the
// topic name. Past those checks no error is returned, so no half-added record has to be undone.
napi::JsStatus MessageBatch::append(const rd_kafka_message_t& message, std::string_view payload) {
  rd_kafka_headers_t* headers = nullptr;
  // librdkafka parses the headers on first use and keeps them with the message.
  if (rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(&message), &headers) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    headers = nullptr;
  }
  QAVREL_TRY(check_header_names(headers));
  // Messages of one topic come in runs; a topic handle's name does not change.
  if (!message.rkt || message.rkt != last_topic_handle_) {
    std::string_view topic = QAVREL_TRY(checked_topic(message));
    // A batch seldom spans more than a few topics.
    size_t t = 0;
    while (t < topics_.size() && topics_[t] != topic) ++t;
    if (t == topics_.size()) topics_.emplace_back(topic);
    // A null handle can end up here too, but the condition above never treats null as a match.
    // Otherwise a first message without a handle would match the initial null and use index 0 of
    // an empty `topics_`.
    last_topic_handle_ = message.rkt;
    last_topic_ = static_cast<uint32_t>(t);
  }
  Record record;
  record.payload = copy(payload.data(), payload.size());
  if (message.key) record.key = copy(message.key, message.key_len);
  // The range starts at the current end of `headers_` and is closed after the loop below, so a
  // message without headers gets an empty range such as [3, 3).
  record.header_begin = static_cast<uint32_t>(headers_.size());
  if (headers) {
    const size_t count = rd_kafka_header_cnt(headers);
    // Collects the headers per name first, so that `headers_` gets one entry for each name. The
    // bytes of a replaced duplicate stay in the block unused, and the order of the entries follows
    // the map, not the message.
    std::unordered_map<std::string, Span> by_name;
    by_name.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const char* name = nullptr;
      const void* value = nullptr;
      size_t size = 0;
      if (rd_kafka_header_get_all(headers, i, &name, &value, &size) != RD_KAFKA_RESP_ERR_NO_ERROR || !value) continue;
      // The last header of a name wins.
      by_name.insert_or_assign(std::string(name ? std::string_view(name) : std::string_view()), copy(value, size));
    }
    for (auto& [name, value] : by_name) headers_.push_back(Header{name, value});
  }
  record.header_end = static_cast<uint32_t>(headers_.size());
  record.topic = last_topic_;
  record.partition = message.partition;
  record.offset = message.offset;
  records_.push_back(std::move(record));
  return Unit{};
}

namespace {

// Builds the message objects into `out` (an array of the batch's length) from parallel arrays;
// the property order is that of a single message (payload, key when there is one, headers,
// topic, partition, offset). `fields` holds 8 numbers per message: payload block, offset and
// length, key block (0xffffffff: no key), offset and length, first and end header. `spans`
// holds block, offset and length per header value. What it uses of the host is taken when it
// is compiled, so that user code replacing a global later changes nothing.
constexpr const char* kMessageBuilder = R"JS((function () {
  'use strict';
  const from = Buffer.from;
  return function build(out, blocks, fields, names, spans, topics, topicIndex, partitions, offsets) {
    const n = out.length;
    for (let i = 0; i < n; i++) {
      const f = i * 8;
      const payload = from(blocks[fields[f]], fields[f + 1], fields[f + 2]);
      const headers = {};
      for (let h = fields[f + 6], end = fields[f + 7]; h < end; h++) {
        const s = h * 3;
        headers[names[h]] = from(blocks[spans[s]], spans[s + 1], spans[s + 2]);
      }
      const topic = topics[topicIndex[i]];
      out[i] = fields[f + 3] === 0xffffffff
        ? { payload, headers, topic, partition: partitions[i], offset: offsets[i] }
        : { payload, key: from(blocks[fields[f + 3]], fields[f + 4], fields[f + 5]), headers, topic,
            partition: partitions[i], offset: offsets[i] };
    }
  };
})())JS";

// `type` must describe elements of the same size and kind as T, because the vector's bytes are
// copied unchanged and the element count is passed on as it is.
template <class T>
JsResult<napi_value> typed_array(napi_env env, napi_typedarray_type type, const std::vector<T>& values) {
  void* data = nullptr;
  napi_value buffer, array;
  QAVREL_NAPI(napi_create_arraybuffer(env, values.size() * sizeof(T), &data, &buffer),
              "Failed to create napi ArrayBuffer");
  // An empty vector may have a null data pointer, which must not be passed to memcpy.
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

// Finalizer for blocks allocated with new[] in MessageBatch::copy. It runs once the ArrayBuffer is
// no longer needed, and message Buffers that view the block keep it alive until then.
void free_block(napi_env, void* data, void*) { delete[] static_cast<uint8_t*>(data); }

// The ArrayBuffer takes the block over; where the host refuses external memory, it is copied.
JsResult<napi_value> block_to_js(napi_env env, std::unique_ptr<uint8_t[]> data, size_t size) {
  napi_value out;
  // Also covers the placeholder block that to_js adds, whose data pointer is null.
  if (size == 0) {
    void* unused = nullptr;
    QAVREL_NAPI(napi_create_arraybuffer(env, 0, &unused, &out), "Failed to create napi ArrayBuffer");
    return out;
  }
  napi_status s = napi_create_external_arraybuffer(env, data.get(), size, free_block, nullptr, &out);
  // As in bytes_to_buffer, `data` keeps ownership until the host has accepted it, so the copy and
  // error paths free the block on return.
  if (s == napi_ok) {
    (void)data.release();
    return out;
  }
  if (s != napi_no_external_buffers_allowed) return Err(BindingError(Status(s), "Failed to create napi ArrayBuffer"));
  void* copy = nullptr;
  QAVREL_NAPI(napi_create_arraybuffer(env, size, &copy, &out), "Failed to create napi ArrayBuffer");
  std::memcpy(copy, data.get(), size);
  return out;
}

}  // namespace

// Flattens the records into parallel typed arrays so that a single call into JavaScript builds all
// the messages, instead of several host calls per message and property.
JsResult<napi_value> MessageBatch::to_js(napi_env env) {
  const size_t n = records_.size();
  // One empty block at least, for the spans of length 0.
  if (blocks_.empty()) blocks_.emplace_back();
  napi_value blocks = QAVREL_TRY(new_array(env, blocks_.size()));
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // The size passed is `used`, not `capacity`: JavaScript sees only the bytes that were written,
    // although the whole allocation is handed over.
    QAVREL_TRY(set_at(env, blocks, b, QAVREL_TRY(block_to_js(env, std::move(blocks_[b].data), blocks_[b].used))));
  }
  blocks_.clear();
  // The strides of 8 and 3 must match the `i * 8` and `h * 3` in the builder script.
  std::vector<uint32_t> fields(n * 8), spans(headers_.size() * 3);
  std::vector<int32_t> topic_index(n), partitions(n);
  std::vector<double> offsets(n);
  for (size_t i = 0; i < n; ++i) {
    const Record& r = records_[i];
    uint32_t* f = &fields[i * 8];
    // Suppose the first message has a 50-byte payload and nothing else, and the second a 100-byte
    // payload and a 5-byte key. The second one's fields are then 0, 50, 100, 0, 150, 5, 0, 0.
    f[0] = r.payload.block, f[1] = r.payload.offset, f[2] = r.payload.size;
    if (r.key) {
      f[3] = r.key->block, f[4] = r.key->offset, f[5] = r.key->size;
    } else {
      // The marker for a missing key, kept apart from an empty key, which has a real block index
      // and length 0.
      f[3] = 0xffffffffu, f[4] = 0, f[5] = 0;
    }
    f[6] = r.header_begin, f[7] = r.header_end;
    topic_index[i] = static_cast<int32_t>(r.topic);
    partitions[i] = r.partition;
    // Doubles are what the script stores as `offset`; they are exact for integers up to 2^53.
    offsets[i] = static_cast<double>(r.offset);
  }
  napi_value names = QAVREL_TRY(new_array(env, headers_.size()));
  for (size_t h = 0; h < headers_.size(); ++h) {
    const Header& header = headers_[h];
    napi_value name;
    QAVREL_NAPI(napi_create_string_utf8(env, header.name.data(), header.name.size(), &name),
                "Failed to create property key with `" + header.name + "`");
    QAVREL_TRY(set_at(env, names, h, name));
    // Entry h of `names` and the triple at h * 3 describe the same header, and the header ranges
    // in `fields` index both.
    spans[h * 3] = header.value.block, spans[h * 3 + 1] = header.value.offset, spans[h * 3 + 2] = header.value.size;
  }
  napi_value topics = QAVREL_TRY(new_array(env, topics_.size()));
  for (size_t t = 0; t < topics_.size(); ++t) {
    napi_value text;
    QAVREL_NAPI(napi_create_string_utf8(env, topics_[t].data(), topics_[t].size(), &text),
                "Failed to create napi String for the topic");
    QAVREL_TRY(set_at(env, topics, t, text));
  }
  napi_value out = QAVREL_TRY(new_array(env, n));
  // The order must match the parameters of `build`. `fields` has to be an unsigned array: in a
  // signed one the missing-key marker would read back as -1 and fail the script's `=== 0xffffffff`
  // test.
  napi_value args[9] = {out,
                        blocks,
                        QAVREL_TRY(typed_array(env, napi_uint32_array, fields)),
                        names,
                        QAVREL_TRY(typed_array(env, napi_uint32_array, spans)),
                        topics,
                        QAVREL_TRY(typed_array(env, napi_int32_array, topic_index)),
                        QAVREL_TRY(typed_array(env, napi_int32_array, partitions)),
                        QAVREL_TRY(typed_array(env, napi_float64_array, offsets))};
  napi_value builder = QAVREL_TRY(napi::script_function(env, "message_builder", kMessageBuilder));
  napi_value undefined;
  QAVREL_NAPI(napi_get_undefined(env, &undefined), "Failed to get undefined");
  napi_value ignored;
  QAVREL_NAPI(napi_call_function(env, undefined, builder, 9, args, &ignored), "Failed to make the message objects");
  // What the helper left behind is checked, not trusted: the array's length and an object at
  // every index.
  uint32_t length = 0;
  if (napi_get_array_length(env, out, &length) != napi_ok || length != n) {
    return Err(BindingError(Status::GenericFailure(), "Failed to make the message objects"));
  }
  for (uint32_t i = 0; i < n; ++i) {
    napi_value element;
    napi_valuetype type = napi_undefined;
    if (napi_get_element(env, out, i, &element) != napi_ok || napi_typeof(env, element, &type) != napi_ok ||
        type != napi_object) {
      return Err(BindingError(Status::GenericFailure(), "Failed to make the message objects"));
    }
  }
  // `topics_` is kept along with the cached handle and index. Clearing it alone would leave
  // `last_topic_` pointing past its end for the next append from the same handle.
  records_.clear();
  headers_.clear();
  return out;
}

}  // namespace qavrel::kafka::consumer
