// The rules by which topic provisioning picks a partition count and a replication factor from a
// broker's configuration, and how that configuration is read from a DescribeConfigs result.
#include "kafka/kafka_admin.h"

#include <gtest/gtest.h>

#include <chrono>

#include "rdkafka/metadata.h"

namespace qavrel::kafka {
namespace {

// The whole text must be an optional single sign followed by decimal digits. Spaces, a fraction, a
// hex prefix or a sign without digits give no value instead of a partly read one.
TEST(ParseI32, ReadsSignedDecimalsWithinRange) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // The limits are tested with the first number beyond each: 2147483647 reads, 2147483648 does
  // not. Overflow gives no value and never a wrapped or clamped one.
  const Case cases[] = {
      {"6", 6},        {"+6", 6},   {"-1", -1},        {"007", 7},          {"0", 0},
      {"2147483647", INT32_MAX},    {"-2147483648", INT32_MIN},             {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},          {"-", std::nullopt}, {" 6", std::nullopt}, {"6 ", std::nullopt},
      {"abc", std::nullopt},        {"3.0", std::nullopt}, {"+-3", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i32(c.text), c.value) << '"' << c.text << '"';
}

TEST(SettingFromProperties, TheFirstPresentKeyDecides) {
  struct Case {
    BrokerProperties properties;
    std::optional<int32_t> given;
    int32_t partitions;
  };
  // A given value wins over the properties, as 12 does over "6". Otherwise the keys are tried in
  // the order of the key list, not of the map, and the first one present is parsed.
  const Case cases[] = {
      {{{"num.partitions", "6"}}, std::nullopt, 6},
      {{}, std::nullopt, DEFAULT_NUM_PARTITIONS},
      // A value that does not read gives the default; the later key is not consulted.
      {{{"num.partitions", "abc"}, {"default.partitions", "4"}}, std::nullopt, 3},
      {{{"kafka.num.partitions", "5"}, {"default.partitions", "4"}}, std::nullopt, 5},
      {{{"default.partitions", "4"}}, std::nullopt, 4},
      // Zero reads, so zero it is.
      {{{"num.partitions", "0"}}, std::nullopt, 0},
      {{{"num.partitions", "6"}}, 12, 12},
      {{{"other", "8"}}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setting_from_properties(c.properties, PARTITION_COUNT_KEYS, c.given, DEFAULT_NUM_PARTITIONS),
              c.partitions)
        << debug_properties(c.properties);
  }
  const BrokerProperties replication{{"replication.factor", "2"}, {"default.replication.factor", "x"}};
  // `default.replication.factor` is looked up first and holds an unreadable "x", so the result is
  // the default 3 and not the 2 under the other key.
  EXPECT_EQ(setting_from_properties(replication, REPLICATION_FACTOR_KEYS, std::nullopt, DEFAULT_REPLICATION_FACTOR), 3);
  EXPECT_EQ(setting_from_properties(BrokerProperties{{"replication.factor", "2"}}, REPLICATION_FACTOR_KEYS,
                                    std::nullopt, DEFAULT_REPLICATION_FACTOR),
            2);
}

TEST(PropertiesFromConfigResources, KeepsValuedNonSensitiveEntriesOfResourcesWithoutError) {
  using rdkafka::ConfigEntry;
  using rdkafka::ConfigResourceResult;
  // Resource "2" carries error code 42, so its entry must not count. In resource "1" the sensitive
  // entry and the one without a value drop out.
  const std::vector<ConfigResourceResult> resources = {
      {"1", 0,
       {ConfigEntry{"num.partitions", "6", false}, ConfigEntry{"ssl.key.password", "secret", true},
        ConfigEntry{"no.value", std::nullopt, false}, ConfigEntry{"num.partitions", "7", false}}},
      {"2", 42, {ConfigEntry{"default.replication.factor", "3", false}}},
      {"3", 0, {ConfigEntry{"default.replication.factor", "1", false}}},
  };
  // The later of two entries with one name wins, so 7 replaces 6. The replication factor is the 1
  // of resource "3", since the 3 belonged to the failed resource.
  const BrokerProperties expected{{"num.partitions", "7"}, {"default.replication.factor", "1"}};
  EXPECT_EQ(properties_from_config_resources(resources), expected);
}

TEST(DebugTexts, NamesAndProperties) {
  EXPECT_EQ(debug_names({}), "[]");
  // A quote inside a name is escaped, so the list stays unambiguous.
  EXPECT_EQ(debug_names({"a", "b\"c"}), R"(["a", "b\"c"])");
  EXPECT_EQ(debug_properties({}), "{}");
  EXPECT_EQ(debug_properties({{"a", "1"}, {"b", "x"}}), R"({"a": "1", "b": "x"})");
}

TEST(TopicCreationFailure, OnlyATopicThatIsNeitherCreatedNorThereFails) {
  EXPECT_FALSE(topic_creation_failure({"t", RD_KAFKA_RESP_ERR_NO_ERROR, ""}));
  EXPECT_FALSE(topic_creation_failure({"t", RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, "Topic 't' already exists."}));

  const auto refused = topic_creation_failure({"bad name!", RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, "Topic name is invalid"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->chained_text(),
            "Broker refused to create topic \"bad name!\": KafkaError (Admin operation error: InvalidTopic (Broker: "
            "Invalid topic))\n\nCaused by:\n    Topic name is invalid");
  // No cause when the broker said nothing beyond the code.
  const auto bare = topic_creation_failure({"t", RD_KAFKA_RESP_ERR_INVALID_PARTITIONS, ""});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->chained_text(),
            "Broker refused to create topic \"t\": KafkaError (Admin operation error: InvalidPartitions (Broker: "
            "Invalid number of partitions))");
}

TEST(MetadataTimeout, SaturatesToTheRangeLibrdkafkaTakes) {
  using std::chrono::milliseconds;
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(2000)), 2000);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(0)), 0);
  // Never librdkafka's "no limit" (-1), never a wrapped count.
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(-1)), 0);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(INT64_MIN)), 0);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(INT32_MAX)), INT32_MAX);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(0x80000000LL)), INT32_MAX);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(0xFFFFFFFFLL)), INT32_MAX);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(0x100000000LL)), INT32_MAX);
  EXPECT_EQ(rdkafka::timeout_ms_for_librdkafka(milliseconds(INT64_MAX)), INT32_MAX);
}

}  // namespace
}  // namespace qavrel::kafka
