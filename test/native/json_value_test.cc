/*
 * Checks the value type that holds JSON data: each number or literal gets one definite kind,
 * objects iterate in byte order, and copies and comparisons reach into nested arrays and objects.
 */
#include "kafka/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qavrel::kafka {
namespace {

TEST(JsonValue, OneNumberHasOneRepresentation) {
  // Non-negative signed input is stored as unsigned, so 5 is equal to 5 whichever function made
  // it; only negative numbers are signed.
  EXPECT_TRUE(JsonValue::from_int64(5).is_unsigned());
  EXPECT_EQ(JsonValue::from_int64(5), JsonValue::from_uint64(5));
  EXPECT_EQ(JsonValue::from_int64(0), JsonValue::from_uint64(0));
  EXPECT_TRUE(JsonValue::from_int64(-1).is_signed());
  EXPECT_EQ(JsonValue::from_int64(INT64_MIN).as_int64(), INT64_MIN);
  // A float is never an integer, whatever its value.
  EXPECT_NE(JsonValue::from_double(5.0), JsonValue::from_uint64(5));
}

TEST(JsonValue, LiteralsKeepTheirKind) {
  // A string literal could also convert to bool through its pointer, so this pins that it becomes
  // a string.
  EXPECT_EQ(JsonValue("text").kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(std::string("text")), JsonValue("text"));
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::Bool);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue().kind(), JsonValue::Kind::Null);
  EXPECT_NE(JsonValue(""), JsonValue());
  EXPECT_NE(JsonValue(false), JsonValue());
}

TEST(JsonValue, ObjectKeysAreInAscendingByteOrder) {
  JsonObject object;
  for (const char* key : {"\xC3\xA9", "b", "\x7f", "aa", "B", "a", ""}) object[key] = JsonValue();
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  // Bytes above 0x7F sort after ASCII: char_traits compares as unsigned char.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "b", "\x7f", "\xC3\xA9"}));
}

TEST(JsonValue, ComparesDeeply) {
  const JsonValue a(JsonObject{{"k", JsonValue(JsonArray{JsonValue::from_uint64(1), JsonValue("x")})}});
  JsonValue b = a;
  EXPECT_EQ(a, b);
  // The change is made deep inside `b`; `a` must keep its "x", so copying may not share nested
  // values.
  b.as_object()["k"].as_array()[1] = JsonValue("y");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.as_object().at("k").as_array()[1].as_string(), "x");
}

}  // namespace
}  // namespace qavrel::kafka
