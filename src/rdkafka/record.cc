#include "rdkafka/record.h"

namespace qavrel::rdkafka {

bool record_value_ends_headerless(const uint8_t* value, size_t size) {
  // A value's length is a signed 32-bit number in the record: zigzag, then 7 bits a byte.
  if (size == 0 || size > INT32_MAX) return false;
  uint64_t zigzag = uint64_t{size} << 1;
  uint8_t encoded[5];
  size_t n = 0;
  do {
    const uint8_t low = zigzag & 0x7f;
    zigzag >>= 7;
    encoded[n++] = static_cast<uint8_t>(zigzag ? (low | 0x80) : low);
  } while (zigzag);
  const uint8_t* prefix = value - n;
  for (size_t i = 0; i < n; ++i) {
    if (prefix[i] != encoded[i]) return false;
  }
  // A header count of 0 is the single byte 0; any other count begins with another byte.
  return value[size] == 0;
}

bool fetched_without_headers(const rd_kafka_message_t& message) {
  if (message.err != RD_KAFKA_RESP_ERR_NO_ERROR || !message.payload || message.len == 0) return false;
  // Records of the older formats (no headers, no leader epoch) are told by librdkafka.
  if (rd_kafka_message_leader_epoch(&message) < 0) return false;
  return record_value_ends_headerless(static_cast<const uint8_t*>(message.payload), message.len);
}

}  // namespace qavrel::rdkafka
