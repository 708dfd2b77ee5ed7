// Reading subscribe's argument from JavaScript.
#include <fmt/format.h>

#include "kafka/consumer/subscription_argument.h"
#include "napi/convert.h"

namespace qavrel::kafka::consumer {

namespace {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

// The type is checked first, so a numeric string such as "3" is refused rather than converted. For
// a number the napi call does not fail on its value: 3.7 reads as 3, and NaN and the infinities
// read as 0.
JsResult<int32_t> to_int32(napi_env env, napi_value value) {
  napi_valuetype type = QAVREL_TRY(napi::type_of(env, value));
  if (type != napi_number) return Err(BindingError(Status::NumberExpected(), "Failed to convert napi value into i32"));
  int32_t out = 0;
  QAVREL_NAPI(napi_get_value_int32(env, value, &out), "Failed to convert napi value into i32");
  return out;
}

// Both fields are required, but the offset object may itself be empty.
JsResult<PartitionOffset> read_partition_offset(napi_env env, napi_value value) {
  constexpr const char* kRecord = "PartitionOffset";
  PartitionOffset out;
  out.partition = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "partition", to_int32));
  out.offset = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "offset", read_offset_model));
  return out;
}

// Elements are read one by one, storage growing as they come: a declared length is never trusted.
template <class T, class F>
JsResult<std::vector<T>> read_array(napi_env env, napi_value value, F&& read_element) {
  bool is_array = false;
  QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether the given value is an Array");
  if (!is_array) return Err(BindingError(Status::ArrayExpected(), "Given value is not an Array"));
  // The length is taken once, before any element is read. Reading an element can run JavaScript
  // getters; if one shortens the array, the remaining indexes give undefined, which then goes to
  // read_element like any other value.
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  std::vector<T> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    QAVREL_NAPI(napi_get_element(env, value, i, &element), fmt::format("Failed to get element with index `{}`", i));
    // The first element that fails ends the read, and the ones already collected are discarded.
    out.push_back(QAVREL_TRY(read_element(env, element)));
  }
  return out;
}

// Gives the template a plain signature, so that it can be handed to read_optional_field as a
// reader.
JsResult<std::vector<PartitionOffset>> read_partition_offsets(napi_env env, napi_value value) {
  return read_array<PartitionOffset>(env, value, read_partition_offset);
}

// Only the topic is required. `allOffsets` and `partitionOffset` may both be given and are both
// kept; their precedence is left to whoever applies the configuration.
JsResult<TopicPartitionConfig> read_topic_partition_config(napi_env env, napi_value value) {
  constexpr const char* kRecord = "TopicPartitionConfig";
  TopicPartitionConfig out;
  out.topic = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "topic", napi::to_string));
  out.all_offsets = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "allOffsets", read_offset_model));
  out.partition_offset =
      QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "partitionOffset", read_partition_offsets));
  out.create_topic = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "createTopic", napi::to_bool));
  out.num_partitions = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "numPartitions", to_int32));
  out.replicas = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "replicas", to_int32));
  return out;
}

}  // namespace

// The inner lambda lets the helpers return early with their detailed errors, and the single check
// after it replaces whichever came back with the one fixed error. Field names and indexes from the
// helpers therefore do not reach the caller.
JsResult<SubscriptionArgument> read_subscription_argument(napi_env env, napi_value value) {
  auto read = [&]() -> JsResult<SubscriptionArgument> {
    napi_valuetype type = QAVREL_TRY(napi::type_of(env, value));
    if (type == napi_string) {
      // A string that cannot be converted falls through to the array check, which it fails, and so
      // ends in the same error.
      if (auto topic = napi::to_string(env, value); topic.ok()) return SubscriptionArgument(std::move(topic).value());
    }
    bool is_array = false;
    QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether the given value is an Array");
    if (!is_array) return Err(BindingError(Status::InvalidArg(), kSubscriptionArgumentError));
    // An empty array is accepted and gives an empty list of configurations.
    auto configs = QAVREL_TRY(read_array<TopicPartitionConfig>(env, value, read_topic_partition_config));
    return SubscriptionArgument(std::move(configs));
  };
  auto argument = read();
  if (!argument.ok()) return Err(BindingError(Status::InvalidArg(), kSubscriptionArgumentError));
  return argument;
}

}  // namespace qavrel::kafka::consumer
