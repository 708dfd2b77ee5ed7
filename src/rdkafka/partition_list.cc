/*
 * Renders a librdkafka partition list as one line of debug text, walking its elements in order and
 * only reading them. Offsets are named through Offset, and error codes are worded through
 * KafkaError.
 */
#include "rdkafka/partition_list.h"

#include <fmt/format.h>

#include "rdkafka/kafka_error.h"
#include "rdkafka/offset.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace qavrel::rdkafka {

std::string partition_list_debug_text(const rd_kafka_topic_partition_list_t* list) {
  std::string out = "[";
  if (list) {
    for (int i = 0; i < list->cnt; ++i) {
      const rd_kafka_topic_partition_t& e = list->elems[i];
      if (i > 0) out += ", ";
      out += "TopicPartitionListElem { topic: ";
      append_debug_quoted(out, utf8_lossy(e.topic ? e.topic : ""));
      out += fmt::format(", partition: {}, offset: {}, metadata: ", e.partition, Offset::from_raw(e.offset).text());
      std::string_view metadata;
      // Metadata is a pointer with a byte count, so its length comes from metadata_size, not from
      // a terminating NUL; null or zero-sized metadata prints as "".
      if (e.metadata && e.metadata_size > 0) metadata = {static_cast<const char*>(e.metadata), e.metadata_size};
      append_debug_quoted(out, utf8_lossy(metadata));
      out += ", error: ";
      if (e.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out += "Ok(())";
      } else {
        // Whatever the list was used for, an element's error is worded as the offset-fetch kind.
        out += "Err(" + KafkaError::offset_fetch(e.err).long_form() + ")";
      }
      out += " }";
    }
  }
  out += "]";
  return out;
}

}  // namespace qavrel::rdkafka
