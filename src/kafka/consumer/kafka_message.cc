#include "kafka/consumer/kafka_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kafka/consumer/kafka_consumer.h"
#include "log/log.h"
#include "napi/convert.h"
#include "rdkafka/record.h"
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

JsResult<napi_value> MessageWriter::headers(const rd_kafka_message_t& message, bool* had_headers) {
  if (had_headers) *had_headers = false;
  rd_kafka_headers_t* headers = nullptr;
  // librdkafka parses the headers on first use and keeps them with the message; a record that
  // shows it has none spares that parse (an allocation and its release a message).
  if (rdkafka::fetched_without_headers(message) ||
      rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(&message), &headers) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    headers = nullptr;
  }
  const size_t count = headers ? rd_kafka_header_cnt(headers) : 0;
  napi_value object = nullptr;
  // Without headers the caller's literal gives the empty object.
  if (count == 0 && had_headers) return object;
  QAVREL_NAPI(napi_create_object(env_, &object), "Failed to create napi Object");
  if (count == 0) return object;
  if (had_headers) *had_headers = true;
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

namespace {

// Makes one message object as a literal, from its fields (headers undefined: an empty object);
// it reads nothing but its arguments.
constexpr const char* kMessageBuilder = R"JS((function () {
  'use strict';
  return function build(payload, key, headers, topic, partition, offset) {
    const h = headers === undefined ? {} : headers;
    return key === undefined
      ? { payload, headers: h, topic, partition, offset }
      : { payload, key, headers: h, topic, partition, offset };
  };
})())JS";

// As kMessageBuilder, with the payload and the key as views of a pool Buffer (a key start of -1:
// no key).
constexpr const char* kPooledMessageBuilder = R"JS((function () {
  'use strict';
  return function build(pool, payloadStart, payloadEnd, keyStart, keyEnd, headers, topic, partition, offset) {
    const h = headers === undefined ? {} : headers;
    const payload = pool.v(payloadStart, payloadEnd);
    return keyStart < 0
      ? { payload, headers: h, topic, partition, offset }
      : { payload, key: pool.v(keyStart, keyEnd), headers: h, topic, partition, offset };
  };
})())JS";

// Small messages of single receives share pool blocks, as Node's own small Buffers do: a copy
// into the pool and a view of it instead of an allocation per field. A message that JavaScript
// keeps keeps its pool block (64 KiB) alive. One pool per JavaScript thread.
constexpr size_t kPoolSize = 64 * 1024;
constexpr size_t kPooledAtMost = 4096;

struct Pool {
  napi_env env = nullptr;
  napi_ref buffer = nullptr;
  uint8_t* data = nullptr;
  size_t used = 0;
  bool refused = false;  // the host takes no external memory
};
thread_local Pool pool;

void free_pool_block(napi_env, void* data, void*) { delete[] static_cast<uint8_t*>(data); }

// The pool Buffer with room for `size` more bytes, or null when pooling is not possible.
JsResult<napi_value> pool_with_room(napi_env env, size_t size) {
  if (pool.env != env) pool = Pool{env};
  if (pool.refused) return static_cast<napi_value>(nullptr);
  napi_value buffer = nullptr;
  if (pool.buffer && pool.used + size <= kPoolSize) {
    QAVREL_NAPI(napi_get_reference_value(env, pool.buffer, &buffer), "Failed to make the message object");
    if (buffer) return buffer;
  }
  std::unique_ptr<uint8_t[]> data(new uint8_t[kPoolSize]);
  napi_status s = napi_create_external_buffer(env, kPoolSize, data.get(), free_pool_block, nullptr, &buffer);
  if (s == napi_no_external_buffers_allowed) {
    pool.refused = true;
    return static_cast<napi_value>(nullptr);
  }
  if (s != napi_ok) return Err(BindingError(Status(s), "Failed to create napi Buffer"));
  uint8_t* raw = data.release();
  // The view maker of the Buffers that Node-API makes, read from their prototype.
  napi_value prototype, view_maker;
  QAVREL_NAPI(napi_get_prototype(env, buffer, &prototype), "Failed to make the message object");
  QAVREL_NAPI(napi_get_named_property(env, prototype, "subarray", &view_maker), "Failed to make the message object");
  napi_property_descriptor property{"v", nullptr, nullptr, nullptr, nullptr, view_maker, kDataProperty, nullptr};
  QAVREL_NAPI(napi_define_properties(env, buffer, 1, &property), "Failed to make the message object");
  napi_ref ref;
  QAVREL_NAPI(napi_create_reference(env, buffer, 1, &ref), "failed to create napi ref");
  if (pool.buffer) napi_delete_reference(env, pool.buffer);
  pool.buffer = ref;
  pool.data = raw;
  pool.used = 0;
  return buffer;
}

}  // namespace

JsResult<napi_value> MessageWriter::single(const rd_kafka_message_t& m) {
  napi_value undefined;
  QAVREL_NAPI(napi_get_undefined(env_, &undefined), "Failed to get undefined");
  bool had_headers = false;
  napi_value h = QAVREL_TRY(headers(m, &had_headers));
  if (!had_headers) h = undefined;
  napi_value topic_text = QAVREL_TRY(topic(m));
  napi_value partition, offset;
  QAVREL_NAPI(napi_create_int32(env_, m.partition, &partition), "Failed to create napi Number from i32");
  QAVREL_NAPI(napi_create_int64(env_, m.offset, &offset), "Failed to create napi Number from i64");
  const size_t payload_size = m.payload ? m.len : 0;
  const size_t key_size = m.key ? m.key_len : 0;
  napi_value out;
  if (payload_size + key_size <= kPooledAtMost) {
    if (napi_value buffer = QAVREL_TRY(pool_with_room(env_, payload_size + key_size))) {
      const size_t payload_start = pool.used;
      if (payload_size) std::memcpy(pool.data + pool.used, m.payload, payload_size);
      pool.used += payload_size;
      const size_t key_start = pool.used;
      if (key_size) std::memcpy(pool.data + pool.used, m.key, key_size);
      pool.used += key_size;
      napi_value args[9] = {buffer, nullptr, nullptr, nullptr, nullptr, h, topic_text, partition, offset};
      QAVREL_NAPI(napi_create_uint32(env_, static_cast<uint32_t>(payload_start), &args[1]), "Failed to make the message object");
      QAVREL_NAPI(napi_create_uint32(env_, static_cast<uint32_t>(key_start), &args[2]), "Failed to make the message object");
      QAVREL_NAPI(napi_create_int64(env_, m.key ? static_cast<int64_t>(key_start) : -1, &args[3]), "Failed to make the message object");
      QAVREL_NAPI(napi_create_uint32(env_, static_cast<uint32_t>(key_start + key_size), &args[4]), "Failed to make the message object");
      napi_value builder = QAVREL_TRY(napi::script_function(env_, "pooled_message_builder", kPooledMessageBuilder));
      QAVREL_NAPI(napi_call_function(env_, undefined, builder, 9, args, &out), "Failed to make the message object");
      return out;
    }
  }
  napi_value args[6] = {QAVREL_TRY(buffer_of(env_, m.payload, m.len)),
                        m.key ? QAVREL_TRY(buffer_of(env_, m.key, m.key_len)) : undefined,
                        h, topic_text, partition, offset};
  napi_value builder = QAVREL_TRY(napi::script_function(env_, "message_builder", kMessageBuilder));
  QAVREL_NAPI(napi_call_function(env_, undefined, builder, 6, args, &out), "Failed to make the message object");
  return out;
}

namespace {

// Blocks start small (a batch of a few messages keeps little memory alive) and double up to a
// bound; a field larger than the bound gets a block of its own size.
constexpr size_t kFirstBlock = 16 * 1024;
constexpr size_t kLargestBlock = 1024 * 1024;
constexpr uint32_t kNone = 0xffffffffu;

struct Span {
  uint32_t block = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

class Blocks {
 public:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
    size_t capacity = 0;
  };

  Span copy(const void* bytes, size_t size) {
    if (!bytes || size == 0) return Span{};
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
      const size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
      Block block;
      block.capacity = std::max(size, grown);
      block.data.reset(new uint8_t[block.capacity]);
      blocks_.push_back(std::move(block));
    }
    Block& block = blocks_.back();
    std::memcpy(block.data.get() + block.used, bytes, size);
    Span span{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.used), static_cast<uint32_t>(size)};
    block.used += size;
    return span;
  }
  std::vector<Block>& all() {
    if (blocks_.empty()) blocks_.emplace_back();  // the spans of length 0 point here
    return blocks_;
  }

 private:
  std::vector<Block> blocks_;
};

// Finalizer for blocks allocated with new[] in MessageBatch::copy. It runs once the ArrayBuffer is
// no longer needed, and message Buffers that view the block keep it alive until then.
void free_block(napi_env, void* data, void*) { delete[] static_cast<uint8_t*>(data); }

// A Buffer over the whole block, which takes the block over; where the host refuses external
// memory, the block is copied.
JsResult<napi_value> block_buffer(napi_env env, Blocks::Block& block) {
  napi_value out;
  if (block.used == 0) {
    void* unused = nullptr;
    QAVREL_NAPI(napi_create_buffer(env, 0, &unused, &out), "Failed to create napi Buffer");
    return out;
  }
  napi_status s = napi_create_external_buffer(env, block.used, block.data.get(), free_block, nullptr, &out);
  if (s == napi_ok) {
    (void)block.data.release();
    return out;
  }
  if (s != napi_no_external_buffers_allowed) return Err(BindingError(Status(s), "Failed to create napi Buffer"));
  QAVREL_NAPI(napi_create_buffer_copy(env, block.used, block.data.get(), nullptr, &out), "Failed to create napi Buffer");
  return out;
}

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

// Makes the message objects of a batch from parallel arrays, as literals (whose fields are own
// data properties whatever the prototypes hold), into `out`, whose elements already exist as own
// properties (so that writing them runs no setter). It reads nothing but its arguments: each
// block Buffer carries the view maker as its own property `v`. `fields` holds 7 numbers a
// message: payload block, offset and length, key block (0xffffffff: no key), offset and length,
// and the index of its headers object (0xffffffff: none, an empty object is made).
constexpr const char* kBatchBuilder = R"JS((function () {
  'use strict';
  return function build(out, blocks, fields, headers, topics, topicIndex, partitions, offsets) {
    const n = out.length;
    for (let i = 0; i < n; i++) {
      const f = i * 7;
      const payload = blocks[fields[f]].v(fields[f + 1], fields[f + 1] + fields[f + 2]);
      const h = fields[f + 6] === 0xffffffff ? {} : headers[fields[f + 6]];
      out[i] = fields[f + 3] === 0xffffffff
        ? { payload, headers: h, topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] }
        : { payload, key: blocks[fields[f + 3]].v(fields[f + 4], fields[f + 4] + fields[f + 5]), headers: h,
            topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] };
    }
  };
})())JS";

// As kBatchBuilder, with `blocks` the blocks' ArrayBuffers and the views made by `View`, the
// constructor of the Buffers that Node-API makes (see buffer_view_constructor).
constexpr const char* kBatchViewBuilder = R"JS((function () {
  'use strict';
  return function build(out, blocks, fields, headers, topics, topicIndex, partitions, offsets, View) {
    const n = out.length;
    for (let i = 0; i < n; i++) {
      const f = i * 7;
      const payload = new View(blocks[fields[f]], fields[f + 1], fields[f + 2]);
      const h = fields[f + 6] === 0xffffffff ? {} : headers[fields[f + 6]];
      out[i] = fields[f + 3] === 0xffffffff
        ? { payload, headers: h, topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] }
        : { payload, key: new View(blocks[fields[f + 3]], fields[f + 4], fields[f + 5]), headers: h,
            topic: topics[topicIndex[i]], partition: partitions[i], offset: offsets[i] };
    }
  };
})())JS";

// The constructor of the Buffers that Node-API makes, looked up once per thread: the own
// symbol-keyed property of their prototype's `constructor` (Buffer's species) whose value has
// that same prototype. A view made by it is what Buffer's own subarray makes, without reading
// the block's `buffer` and `byteOffset` for every message. Null when there is none (the views
// are then made by subarray).
struct ViewConstructor {
  napi_env env = nullptr;
  napi_ref ref = nullptr;
  bool looked = false;
};
thread_local ViewConstructor view_constructor;

napi_value find_view_constructor(napi_env env, napi_value prototype) {
  napi_value constructor, keys;
  uint32_t count = 0;
  if (napi_get_named_property(env, prototype, "constructor", &constructor) != napi_ok ||
      napi_get_all_property_names(env, constructor, napi_key_own_only, napi_key_skip_strings,
                                  napi_key_numbers_to_strings, &keys) != napi_ok ||
      napi_get_array_length(env, keys, &count) != napi_ok) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, value, its_prototype;
    napi_valuetype type = napi_undefined;
    bool same = false;
    if (napi_get_element(env, keys, i, &key) != napi_ok || napi_get_property(env, constructor, key, &value) != napi_ok ||
        napi_typeof(env, value, &type) != napi_ok || type != napi_function ||
        napi_get_named_property(env, value, "prototype", &its_prototype) != napi_ok ||
        napi_strict_equals(env, its_prototype, prototype, &same) != napi_ok) {
      return nullptr;
    }
    if (same) return value;
  }
  return nullptr;
}

JsResult<napi_value> buffer_view_constructor(napi_env env, napi_value prototype) {
  if (view_constructor.env != env) view_constructor = ViewConstructor{env};
  napi_value out = nullptr;
  if (view_constructor.ref) {
    QAVREL_NAPI(napi_get_reference_value(env, view_constructor.ref, &out), "Failed to make the message objects");
    return out;
  }
  if (view_constructor.looked) return out;
  view_constructor.looked = true;
  out = find_view_constructor(env, prototype);
  // What a getter on the way threw only means that the views are made the other way.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return static_cast<napi_value>(nullptr);
  }
  if (out) QAVREL_NAPI(napi_create_reference(env, out, 1, &view_constructor.ref), "failed to create napi ref");
  return out;
}

}  // namespace

JsResult<napi_value> MessageWriter::array(const std::vector<rdkafka::ConsumedMessage>& messages) {
  const size_t n = messages.size();
  Blocks blocks;
  std::vector<uint32_t> fields(n * 7);
  std::vector<int32_t> topic_index(n), partitions(n);
  std::vector<double> offsets(n);
  std::vector<napi_value> header_objects, topics;
  const rd_kafka_topic_t* last_rkt = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const rd_kafka_message_t& m = *messages[i];
    uint32_t* f = &fields[i * 7];
    const Span payload = blocks.copy(m.payload, m.len);
    f[0] = payload.block, f[1] = payload.offset, f[2] = payload.size;
    if (m.key) {
      const Span key = blocks.copy(m.key, m.key_len);
      f[3] = key.block, f[4] = key.offset, f[5] = key.size;
    } else {
      f[3] = kNone, f[4] = 0, f[5] = 0;
    }
    bool had_headers = false;
    napi_value h = QAVREL_TRY(headers(m, &had_headers));
    if (had_headers) {
      f[6] = static_cast<uint32_t>(header_objects.size());
      header_objects.push_back(h);
    } else {
      f[6] = kNone;
    }
    if (topics.empty() || m.rkt != last_rkt) {
      napi_value text = QAVREL_TRY(topic(m));
      // A batch seldom spans more than a few topics.
      size_t t = 0;
      bool same = false;
      while (t < topics.size() && napi_strict_equals(env_, topics[t], text, &same) == napi_ok && !same) ++t;
      if (t == topics.size()) topics.push_back(text);
      last_rkt = m.rkt;
      topic_index[i] = static_cast<int32_t>(t);
    } else {
      topic_index[i] = topic_index[i - 1];
    }
    partitions[i] = m.partition;
    offsets[i] = static_cast<double>(m.offset);
  }
  // The views are made by the constructor of the Buffers that Node-API makes, or else by their
  // subarray; both are read from their prototype, not from a global.
  std::vector<napi_value> block_values;
  std::vector<Blocks::Block>& all = blocks.all();
  block_values.reserve(all.size());
  for (auto& block : all) block_values.push_back(QAVREL_TRY(block_buffer(env_, block)));
  napi_value prototype;
  QAVREL_NAPI(napi_get_prototype(env_, block_values.front(), &prototype), "Failed to make the message objects");
  napi_value view = QAVREL_TRY(buffer_view_constructor(env_, prototype));
  if (view) {
    // The views are made over the blocks' memory, which each block Buffer covers from its start.
    std::vector<napi_value> arraybuffers(block_values.size());
    for (size_t b = 0; b < block_values.size() && view; ++b) {
      size_t offset = 0;
      QAVREL_NAPI(napi_get_typedarray_info(env_, block_values[b], nullptr, nullptr, nullptr, &arraybuffers[b], &offset),
                  "Failed to make the message objects");
      if (offset != 0) view = nullptr;
    }
    if (view) block_values.swap(arraybuffers);
  }
  if (!view) {
    napi_value view_maker;
    QAVREL_NAPI(napi_get_named_property(env_, prototype, "subarray", &view_maker), "Failed to make the message objects");
    napi_value view_key = QAVREL_TRY(key_string(env_, "v"));
    for (napi_value buffer : block_values) {
      napi_property_descriptor property = data_property(view_key, view_maker);
      QAVREL_NAPI(napi_define_properties(env_, buffer, 1, &property), "Failed to make the message objects");
    }
  }
  napi_value undefined;
  QAVREL_NAPI(napi_get_undefined(env_, &undefined), "Failed to get undefined");
  napi_value out = QAVREL_TRY(array_of(env_, std::vector<napi_value>(n, undefined)));
  napi_value args[9] = {out,
                        QAVREL_TRY(array_of(env_, block_values)),
                        QAVREL_TRY(typed_array(env_, napi_uint32_array, fields)),
                        QAVREL_TRY(array_of(env_, header_objects)),
                        QAVREL_TRY(array_of(env_, topics)),
                        QAVREL_TRY(typed_array(env_, napi_int32_array, topic_index)),
                        QAVREL_TRY(typed_array(env_, napi_int32_array, partitions)),
                        QAVREL_TRY(typed_array(env_, napi_float64_array, offsets)),
                        view};
  napi_value builder = view ? QAVREL_TRY(napi::script_function(env_, "batch_view_builder", kBatchViewBuilder))
                            : QAVREL_TRY(napi::script_function(env_, "batch_builder", kBatchBuilder));
  napi_value ignored;
  QAVREL_NAPI(napi_call_function(env_, undefined, builder, view ? 9 : 8, args, &ignored),
              "Failed to make the message objects");
  return out;
}

namespace {

// Gathers its arguments into a new array: a rest parameter is a fresh array whose elements are
// its own data properties from the start, with no index name made or looked up.
constexpr const char* kCollect = R"JS((function () {
  'use strict';
  return function collect(...items) { return items; };
})())JS";
// Up to this many elements go through one call of kCollect (the arguments go on the stack);
// larger arrays get their elements defined by index.
constexpr size_t kCollectedAtMost = 4096;

}  // namespace

JsResult<napi_value> array_of(napi_env env, const std::vector<napi_value>& values) {
  napi_value array;
  if (values.empty()) {
    QAVREL_NAPI(napi_create_array(env, &array), "Failed to create napi Array");
    return array;
  }
  if (values.size() <= kCollectedAtMost) {
    napi_value collect = QAVREL_TRY(napi::script_function(env, "collect", kCollect));
    napi_value undefined;
    QAVREL_NAPI(napi_get_undefined(env, &undefined), "Failed to get undefined");
    QAVREL_NAPI(napi_call_function(env, undefined, collect, values.size(), values.data(), &array),
                "Failed to create napi Array");
    return array;
  }
  // Index names, made once per thread and kept: "0", "1", ...
  thread_local std::vector<std::string> names;
  while (names.size() < values.size()) names.push_back(std::to_string(names.size()));
  QAVREL_NAPI(napi_create_array_with_length(env, values.size(), &array), "Failed to create napi Array");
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
