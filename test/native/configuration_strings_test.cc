#include "kafka/configuration_strings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

namespace qavrel::kafka {
namespace {

TEST(FloatText, PlacesThePointByTheMagnitude) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      // Whole values below 1e16 end in ".0".
      {5000000000.0, "5000000000.0"},
      {-3000000000.0, "-3000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e15, "1000000000000000.0"},
      {1.0, "1.0"},
      // The point inside the digits, up to the sixteenth.
      {1.5, "1.5"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.5, "0.5"},
      // Leading zeros down to 1e-5.
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      // Exponent form beyond, with no "+" and no leading zeros in the exponent.
      {1e16, "1e16"},
      {1e21, "1e21"},
      {0.000001, "1e-6"},
      {1.2345e20, "1.2345e20"},
      {1.5e-7, "1.5e-7"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << c.text;
  }
}

TEST(FloatText, ReadsBackAsTheSameValue) {
  std::mt19937_64 random(20250304);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = float_text(value);
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(value))
        << text;
  }
}

TEST(CompactJson, EscapesOnlyWhatJsonRequires) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_json(JsonValue(c.in)), c.out) << c.out;
  }
}

TEST(CompactJson, WritesNestedValuesWithoutBlanksAndWithSortedKeys) {
  JsonObject inner;
  inner["b"] = JsonValue::from_double(0.25);
  inner["B"] = JsonValue::from_int64(-7);
  inner["\xC3\xA9"] = JsonValue(JsonArray{});
  inner["a"] = JsonValue(JsonObject{});
  inner["aa"] = JsonValue(false);
  JsonObject outer;
  outer["z"] = JsonValue(JsonArray{JsonValue(inner), JsonValue(nullptr)});
  outer["m"] = JsonValue::from_uint64(UINT64_MAX);
  outer["n"] = JsonValue::from_int64(INT64_MIN);
  EXPECT_EQ(compact_json(JsonValue(outer)),
            "{\"m\":18446744073709551615,\"n\":-9223372036854775808,"
            "\"z\":[{\"B\":-7,\"a\":{},\"aa\":false,\"b\":0.25,\"\xC3\xA9\":[]},null]}");
}

TEST(StringifyConfigurationMap, SpellsEachValueForLibrdkafka) {
  struct Case { const char* name; JsonValue value; std::string text; };
  const Case cases[] = {
      {"string", JsonValue("lz4"), "lz4"},
      {"true", JsonValue(true), "true"},
      {"false", JsonValue(false), "false"},
      {"small integer", JsonValue::from_uint64(5000), "5000"},
      {"negative integer", JsonValue::from_int64(-1), "-1"},
      {"fraction", JsonValue::from_double(0.5), "0.5"},
      {"whole float", JsonValue::from_double(5000000000.0), "5000000000.0"},
      {"negative whole float", JsonValue::from_double(-3000000000.0), "-3000000000.0"},
      {"huge float", JsonValue::from_double(1e21), "1e21"},
      {"null", JsonValue(nullptr), "null"},
      {"big integer", JsonValue::from_uint64(10), "10"},
      {"array", JsonValue(JsonArray{JsonValue::from_uint64(1), JsonValue("a"), JsonValue()}),
       "[1,\"a\",null]"},
      {"object", JsonValue(JsonObject{{"z", JsonValue::from_uint64(1)}, {"a", JsonValue(true)}}),
       "{\"a\":true,\"z\":1}"},
      // A string value goes to librdkafka as it is; inside a structure it is JSON text.
      {"line feed", JsonValue("a\nb"), "a\nb"},
      {"line feed in array", JsonValue(JsonArray{JsonValue("a\nb")}), "[\"a\\nb\"]"},
      {"quote", JsonValue("say \"hi\""), "say \"hi\""},
  };
  for (const auto& c : cases) {
    const auto texts = stringify_configuration_map({{"some.property", c.value}});
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_EQ(texts.begin()->first, "some.property") << c.name;
    EXPECT_EQ(texts.begin()->second, c.text) << c.name;
  }
}

TEST(StringifyConfigurationMap, KeepsEveryNameAsItIs) {
  const auto texts = stringify_configuration_map({
      {"linger.ms", JsonValue::from_uint64(5)},
      {"compression.type", JsonValue("lz4")},
      {"Odd Name", JsonValue(true)},
  });
  const std::map<std::string, std::string> expected = {
      {"linger.ms", "5"}, {"compression.type", "lz4"}, {"Odd Name", "true"}};
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(stringify_configuration_map({}).empty());
}

}  // namespace
}  // namespace qavrel::kafka
