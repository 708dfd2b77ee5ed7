// The JavaScript forms of offsets and partition lists.
#include <fmt/format.h>

#include "kafka/consumer/partition_offsets.h"
#include "napi/convert.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

// Only the members that are set become fields: a model holding just offset 5 gives { offset: 5 },
// and an empty model gives {} with neither key present. If both are set, both are written; no
// precedence is applied here.
JsResult<napi_value> offset_model_to_js(napi_env env, const OffsetModel& model) {
  napi_value object = QAVREL_TRY(napi::make_object(env));
  if (model.offset) QAVREL_TRY(napi::set_field(env, object, "offset", QAVREL_TRY(napi::make_int64(env, *model.offset))));
  if (model.position) {
    QAVREL_TRY(napi::set_field(env, object, "position",
                               QAVREL_TRY(napi::make_string(env, partition_position_name(*model.position)))));
  }
  return object;
}

// Output follows input one to one: each record becomes one object even if its topic repeats, and
// no records at all give an empty array. Any failure ends the build and drops what was made so
// far.
JsResult<napi_value> topic_partitions_to_js(napi_env env, std::vector<TopicPartition> records) {
  napi_value array;
  QAVREL_NAPI(napi_create_array_with_length(env, records.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < records.size(); ++i) {
    const TopicPartition& record = records[i];
    napi_value object = QAVREL_TRY(napi::make_object(env));
    QAVREL_TRY(napi::set_field(env, object, "topic", QAVREL_TRY(napi::make_string(env, record.topic))));
    napi_value inner;
    QAVREL_NAPI(napi_create_array_with_length(env, record.partition_offset.size(), &inner),
                "Failed to create napi Array");
    // Entry k lands at index k of the inner array. Partition 3 at offset 5 becomes { partition: 3,
    // offset: { offset: 5 } }; the outer "offset" is the whole model, the inner one the number.
    for (size_t k = 0; k < record.partition_offset.size(); ++k) {
      const PartitionOffset& entry = record.partition_offset[k];
      napi_value po = QAVREL_TRY(napi::make_object(env));
      QAVREL_TRY(napi::set_field(env, po, "partition", QAVREL_TRY(napi::make_int32(env, entry.partition))));
      QAVREL_TRY(napi::set_field(env, po, "offset", QAVREL_TRY(offset_model_to_js(env, entry.offset))));
      QAVREL_NAPI(napi_set_element(env, inner, static_cast<uint32_t>(k), po),
                  fmt::format("Failed to set element with index `{}`", k));
    }
    QAVREL_TRY(napi::set_field(env, object, "partitionOffset", inner));
    QAVREL_NAPI(napi_set_element(env, array, static_cast<uint32_t>(i), object),
                fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

namespace {

// Two failures are told apart. A value that cannot be read as a string keeps the status of that
// conversion, with this enum named in front; a string that is no variant name gets InvalidArg and
// is quoted in the text. Case counts, so "beginning" is refused while "Beginning" passes.
JsResult<PartitionPosition> to_partition_position(napi_env env, napi_value value) {
  auto text = napi::to_string(env, value);
  if (!text.ok()) {
    auto error = std::move(text).error();
    return Err(BindingError(error.status,
                            "Failed to convert napi value into enum `PartitionPosition`. " + error.display()));
  }
  auto position = parse_partition_position(text.value());
  if (!position) {
    return Err(BindingError(Status::InvalidArg(),
                            fmt::format("value `{}` does not match any variant of enum `PartitionPosition`",
                                        debug_quoted(text.value()))));
  }
  return *position;
}

}  // namespace

// Either field may be missing, so {} reads as an empty model, which offset_model_to_offset later
// takes as Stored. Both may also be present and are kept side by side, since the choice between
// them is made there. A negative offset is not refused at this point.
JsResult<OffsetModel> read_offset_model(napi_env env, napi_value value) {
  OffsetModel model;
  auto offset = QAVREL_TRY(napi::get_field(env, value, "offset"));
  if (offset) {
    auto n = napi::to_int64(env, *offset);
    // The record and field names are added to the error here, because the conversion knows only
    // the value and not where it came from.
    if (!n.ok()) return Err(napi::with_field_suffix(std::move(n).error(), "OffsetModel", "offset"));
    model.offset = n.value();
  }
  auto position = QAVREL_TRY(napi::get_field(env, value, "position"));
  if (position) {
    auto p = to_partition_position(env, *position);
    if (!p.ok()) return Err(napi::with_field_suffix(std::move(p).error(), "OffsetModel", "position"));
    model.position = p.value();
  }
  return model;
}

}  // namespace qavrel::kafka::consumer
