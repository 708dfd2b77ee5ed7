#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rdkafka/record.h"

namespace qavrel::rdkafka {
namespace {

// A record's tail as the current format lays it out: the value's length (zigzag varint), the
// value, then the header count (zigzag varint) and whatever follows.
std::vector<uint8_t> tail(std::vector<uint8_t> prefix, size_t size, uint8_t fill, std::vector<uint8_t> after) {
  std::vector<uint8_t> bytes = std::move(prefix);
  bytes.insert(bytes.end(), size, fill);
  bytes.insert(bytes.end(), after.begin(), after.end());
  return bytes;
}

TEST(RecordHeaders, ToldFromTheBytesAroundTheValue) {
  struct Case {
    const char* name;
    std::vector<uint8_t> prefix;  // the bytes before the value, ending with its length
    size_t size;
    uint8_t fill;
    std::vector<uint8_t> after;  // from the header count on
    bool headerless;
  };
  const Case cases[] = {
      {"1 byte, no headers", {0x7f, 0x02}, 1, 0, {0x00}, true},
      {"1 byte, one header", {0x7f, 0x02}, 1, 0, {0x02, 0x02, 'a', 0x00}, false},
      {"63 bytes (1-byte length)", {0x7e}, 63, 2, {0x00}, true},
      {"64 bytes (2-byte length)", {0x80, 0x01}, 64, 0, {0x00}, true},
      {"64 bytes, one header", {0x80, 0x01}, 64, 0, {0x02}, false},
      {"8192 bytes (3-byte length)", {0x80, 0x80, 0x01}, 8192, 0, {0x00}, true},
      {"a length that is not the value's", {0x04}, 1, 0, {0x00}, false},
      {"the 4-byte length of the older format", {0x00, 0x00, 0x00, 0x40}, 64, 0, {0x00}, false},
      {"a header count of 64 (2-byte varint)", {0x02}, 1, 0, {0x80, 0x01}, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = tail(c.prefix, c.size, c.fill, c.after);
    EXPECT_EQ(record_value_ends_headerless(bytes.data() + c.prefix.size(), c.size), c.headerless) << c.name;
  }
}

TEST(RecordHeaders, AnEmptyValueIsNeverTold) {
  const uint8_t bytes[] = {0x00, 0x00};
  EXPECT_FALSE(record_value_ends_headerless(bytes + 1, 0));
}

}  // namespace
}  // namespace qavrel::rdkafka
