/*
 * Translates consumer positions between the model used by the binding, the rdkafka Offset type and
 * the raw 64-bit values in librdkafka's partition lists, and renders them as text. An OffsetModel
 * has two optional fields, a numeric offset and a named position; conversion from a raw value
 * fills exactly one of them. The list converters apply that conversion to each element and differ
 * only in how they treat topic names that are not valid UTF-8. The formatters build on one another
 * from offset to list, in a one-line and an indented form.
 */
#include "kafka/consumer/partition_offsets.h"

#include <fmt/format.h>

#include "util/debug_text.h"
#include "util/utf8.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using rdkafka::Offset;

// The views refer to string literals, so they stay valid indefinitely. parse_partition_position
// accepts exactly these names, so the two must be changed together.
std::string_view partition_position_name(PartitionPosition position) {
  switch (position) {
    case PartitionPosition::Beginning: return "Beginning";
    case PartitionPosition::End: return "End";
    case PartitionPosition::Stored: return "Stored";
    case PartitionPosition::Invalid: return "Invalid";
  }
  // Reached only if the value is none of the enumerators.
  return "";
}

// The match is exact and case-sensitive: "End" is accepted, while "end" gives nullopt.
std::optional<PartitionPosition> parse_partition_position(std::string_view name) {
  if (name == "Beginning") return PartitionPosition::Beginning;
  if (name == "End") return PartitionPosition::End;
  if (name == "Stored") return PartitionPosition::Stored;
  if (name == "Invalid") return PartitionPosition::Invalid;
  return std::nullopt;
}

Offset offset_model_to_offset(const OffsetModel& model) {
  // A named position wins over a numeric offset when both are set.
  if (model.position) {
    switch (*model.position) {
      case PartitionPosition::Beginning: return Offset::beginning();
      case PartitionPosition::End: return Offset::end();
      case PartitionPosition::Stored: return Offset::stored();
      case PartitionPosition::Invalid: return Offset::invalid();
    }
  }
  if (model.offset) return Offset::at(*model.offset);
  // A model with neither field set means the stored offset, not an error.
  return Offset::stored();
}

OffsetModel offset_model_from_raw(int64_t raw) {
  switch (raw) {
    case Offset::kRawBeginning: return {std::nullopt, PartitionPosition::Beginning};
    case Offset::kRawEnd: return {std::nullopt, PartitionPosition::End};
    case Offset::kRawStored: return {std::nullopt, PartitionPosition::Stored};
    case Offset::kRawInvalid: return {std::nullopt, PartitionPosition::Invalid};
    default: break;
  }
  // Values at or below the tail base encode a distance from the end of the partition, which the
  // subtraction recovers: a raw value 5 below the base gives 5, and the base itself gives 0.
  if (raw <= Offset::kRawTailBase) return {Offset::kRawTailBase - raw, std::nullopt};
  return {raw, std::nullopt};
}

namespace {

// Makes one record per list element, each with a single partition entry. Elements are not grouped,
// so partitions 0 and 1 of one topic give two records in list order. `topic_text` turns the name
// into an owned string; a null name reaches it as an empty view.
template <class TopicText>
std::vector<TopicPartition> convert_list(const rd_kafka_topic_partition_list_t* list, TopicText&& topic_text) {
  std::vector<TopicPartition> out;
  // A null list is treated as an empty one.
  if (!list) return out;
  out.reserve(static_cast<size_t>(list->cnt));
  for (int i = 0; i < list->cnt; ++i) {
    const rd_kafka_topic_partition_t& e = list->elems[i];
    TopicPartition record;
    record.topic = topic_text(e.topic ? std::string_view(e.topic) : std::string_view());
    record.partition_offset.push_back(PartitionOffset{e.partition, offset_model_from_raw(e.offset)});
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

// Checks every name before converting anything, so the caller gets either the whole list or an
// error. The lambda can then copy the names unchanged.
JsResult<std::vector<TopicPartition>> tpl_to_topic_partitions(const rd_kafka_topic_partition_list_t* list) {
  if (list) {
    for (int i = 0; i < list->cnt; ++i) {
      if (!is_valid_utf8(list->elems[i].topic ? list->elems[i].topic : "")) {
        return Err(BindingError(Status::GenericFailure(),
                                "A topic name in librdkafka's partition list is not valid UTF-8"));
      }
    }
  }
  return convert_list(list, [](std::string_view topic) { return std::string(topic); });
}

// For callers that need a result even when a name is malformed: utf8_lossy supplies the text, and
// there is no error to handle.
std::vector<TopicPartition> tpl_to_topic_partitions_lossy(const rd_kafka_topic_partition_list_t* list) {
  return convert_list(list, [](std::string_view topic) { return utf8_lossy(topic); });
}

// ---- Debug texts ---------------------------------------------------------------------------

std::string fmt_partition_position(const std::optional<PartitionPosition>& position) {
  if (!position) return "None";
  return fmt::format("Some({})", partition_position_name(*position));
}

namespace {

std::string fmt_optional_offset(const std::optional<int64_t>& offset) {
  if (!offset) return "None";
  return fmt::format("Some({})", *offset);
}

// Negative widths are clamped to 0; cast directly to size_t they would become enormous lengths.
std::string blanks(int n) { return std::string(static_cast<size_t>(n > 0 ? n : 0), ' '); }

// Some(
//     x,
// ) with `x` already in its pretty form for the inner indentation.
std::string pretty_some(std::string_view inner, int indent) {
  return fmt::format("Some(\n{}{},\n{})", blanks(indent + 4), inner, blanks(indent));
}

}  // namespace

// Doubled braces print as single ones. Offset 42 without a position gives `OffsetModel { offset:
// Some(42), position: None }`.
std::string fmt_offset_model(const OffsetModel& model) {
  return fmt::format("OffsetModel {{ offset: {}, position: {} }}", fmt_optional_offset(model.offset),
                     fmt_partition_position(model.position));
}

std::string fmt_partition_offset(const PartitionOffset& entry) {
  return fmt::format("PartitionOffset {{ partition: {}, offset: {} }}", entry.partition, fmt_offset_model(entry.offset));
}

std::string fmt_partition_offsets(const std::vector<PartitionOffset>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt_partition_offset(entries[i]);
  }
  out += "]";
  return out;
}

std::string fmt_topic_partition(const TopicPartition& record) {
  return fmt::format("TopicPartition {{ topic: {}, partition_offset: {} }}", debug_quoted(record.topic),
                     fmt_partition_offsets(record.partition_offset));
}

std::string fmt_topic_partitions(const std::vector<TopicPartition>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt_topic_partition(records[i]);
  }
  out += "]";
  return out;
}

// `indent` is the column of the line on which the text begins. The first line is not indented here
// because the caller has already written what precedes it; only the following lines are padded.
// With indent 0 and offset 5, `offset: Some(` sits at column 4, `5,` at column 8 and the closing
// `),` at column 4.
std::string fmt_offset_model_pretty(const OffsetModel& model, int indent) {
  const int field = indent + 4;
  std::string offset = model.offset ? pretty_some(fmt::format("{}", *model.offset), field) : "None";
  std::string position =
      model.position ? pretty_some(partition_position_name(*model.position), field) : "None";
  return fmt::format("OffsetModel {{\n{0}offset: {1},\n{0}position: {2},\n{3}}}", blanks(field), offset, position,
                     blanks(indent));
}

std::string fmt_partition_offset_pretty(const PartitionOffset& entry, int indent) {
  const int field = indent + 4;
  // The nested model gets `field` as its indent, so its closing brace lines up with the `offset:`
  // label.
  return fmt::format("PartitionOffset {{\n{0}partition: {1},\n{0}offset: {2},\n{3}}}", blanks(field), entry.partition,
                     fmt_offset_model_pretty(entry.offset, field), blanks(indent));
}

std::string fmt_partition_offsets_pretty(const std::vector<PartitionOffset>& entries, int indent) {
  // An empty list stays on one line; otherwise the code below would print brackets on two lines
  // with nothing between them.
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& entry : entries) {
    out += blanks(indent + 4);
    out += fmt_partition_offset_pretty(entry, indent + 4);
    // Each entry ends with a comma, the last one included, unlike in the one-line form.
    out += ",\n";
  }
  out += blanks(indent);
  out += "]";
  return out;
}

}  // namespace qavrel::kafka::consumer
