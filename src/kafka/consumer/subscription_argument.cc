/*
 * Renders subscription configurations as debug text, either on one line or spread over indented
 * lines. fmt_topic_partition_config writes the outer brackets and calls fmt_config for each
 * element, which in turn sends its optional fields through fmt_optional. The nesting depth is
 * handed down as a parameter, so no state is shared and each helper indents only its own lines.
 */
#include "kafka/consumer/subscription_argument.h"

#include <fmt/format.h>

#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

namespace {

// ---- Debug texts -------------------------------------------------------------------------------

std::string pad(int depth) { return std::string(static_cast<size_t>(depth) * 4, ' '); }

// `fmt_value(value, indent)` writes the value with its further lines `indent` blanks deep.
template <class T, class F>
std::string fmt_optional(const std::optional<T>& value, bool pretty, int depth, F&& fmt_value) {
  // An absent value has the same text in both forms, so `fmt_value` runs only when there is
  // something to show.
  if (!value) return "None";
  if (!pretty) return "Some(" + fmt_value(*value, 0) + ")";
  // The first line of the value is indented here; `fmt_value` gets the column only for the lines
  // after it. At depth 2 the value starts at column 12 and the closing parenthesis stands at
  // column 8.
  return "Some(\n" + pad(depth + 1) + fmt_value(*value, (depth + 1) * 4) + ",\n" + pad(depth) + ")";
}

std::string fmt_config(const TopicPartitionConfig& c, bool pretty, int depth) {
  auto number = [](auto v, int) { return fmt::format("{}", v); };
  auto boolean = [](bool b, int) { return std::string(b ? "true" : "false"); };
  auto offset_model = [pretty](const OffsetModel& m, int indent) {
    return pretty ? fmt_offset_model_pretty(m, indent) : fmt_offset_model(m);
  };
  auto offsets = [pretty](const std::vector<PartitionOffset>& list, int indent) {
    return pretty ? fmt_partition_offsets_pretty(list, indent) : fmt_partition_offsets(list);
  };
  // Fields sit one level below the configuration, hence depth + 1 for their optionals. The array
  // order is the order of output.
  const std::pair<const char*, std::string> fields[] = {
      {"topic", debug_quoted(c.topic)},
      {"all_offsets", fmt_optional(c.all_offsets, pretty, depth + 1, offset_model)},
      {"partition_offset", fmt_optional(c.partition_offset, pretty, depth + 1, offsets)},
      {"create_topic", fmt_optional(c.create_topic, pretty, depth + 1, boolean)},
      {"num_partitions", fmt_optional(c.num_partitions, pretty, depth + 1, number)},
      {"replicas", fmt_optional(c.replicas, pretty, depth + 1, number)},
  };
  std::string out = "TopicPartitionConfig {";
  bool first = true;
  for (const auto& [name, text] : fields) {
    if (pretty) {
      // Appended piece by piece: GCC 12 reports a false -Wrestrict on a chain of `+`.
      out += '\n';
      out += pad(depth + 1);
      out += name;
      out += ": ";
      out += text;
      out += ',';
    } else {
      out += first ? " " : ", ";
      out += name;
      out += ": ";
      out += text;
    }
    first = false;
  }
  if (pretty) {
    out += '\n';
    out += pad(depth);
    out += '}';
  } else {
    out += " }";
  }
  return out;
}

}  // namespace

std::string fmt_topic_partition_config(const std::vector<TopicPartitionConfig>& configs, bool pretty) {
  // Without this return the pretty form of an empty list would be split over two lines.
  if (configs.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < configs.size(); ++i) {
    if (pretty) {
      out += '\n';
      out += pad(1);
      out += fmt_config(configs[i], true, 1);
      out += ',';
    } else {
      if (i) out += ", ";
      out += fmt_config(configs[i], false, 0);
    }
  }
  out += pretty ? "\n]" : "]";
  return out;
}

}  // namespace qavrel::kafka::consumer
