// Debug texts of a subscription's topic configurations, as the subscribe log line prints them.
#include "kafka/consumer/subscription_argument.h"

#include <gtest/gtest.h>

namespace qavrel::kafka::consumer {
namespace {

// Sets the name alone and leaves each optional field empty, so a test shows just the fields it
// fills in and the rest must print as None.
TopicPartitionConfig topic_only(std::string topic) {
  TopicPartitionConfig c;
  c.topic = std::move(topic);
  return c;
}

TEST(FmtTopicPartitionConfig, SingleLine) {
  TopicPartitionConfig a = topic_only("a");
  a.create_topic = false;
  a.replicas = 2;
  // The whole string is compared, so field order, spacing and the Some(...) wrapper are all fixed:
  // replicas = 2 must print as Some(2), and an unset field prints None instead of being dropped.
  EXPECT_EQ(fmt_topic_partition_config({a}),
            "[TopicPartitionConfig { topic: \"a\", all_offsets: None, partition_offset: None, create_topic: "
            "Some(false), num_partitions: None, replicas: Some(2) }]");
  EXPECT_EQ(fmt_topic_partition_config({topic_only("a")}),
            "[TopicPartitionConfig { topic: \"a\", all_offsets: None, partition_offset: None, create_topic: None, "
            "num_partitions: None, replicas: None }]");
  // An empty list prints as [] in both modes; the multi-line flag must not put a line break
  // between the brackets.
  EXPECT_EQ(fmt_topic_partition_config({}), "[]");
  EXPECT_EQ(fmt_topic_partition_config({}, true), "[]");

  // The name holds a quote and a newline. Both must come out escaped, as \" and \n, or the name
  // would end early and the text would no longer stay on one line.
  TopicPartitionConfig full = topic_only("q\"\n");
  full.all_offsets = OffsetModel{5, std::nullopt};
  full.partition_offset = std::vector<PartitionOffset>{{3, OffsetModel{std::nullopt, PartitionPosition::Beginning}}};
  // A negative count is still a set value: it prints as Some(-1), not None.
  full.num_partitions = -1;
  // Two entries are joined by a comma and a space with no trailing comma, unlike the multi-line
  // form, which ends each entry with one.
  EXPECT_EQ(fmt_topic_partition_config({full, topic_only("b")}),
            "[TopicPartitionConfig { topic: \"q\\\"\\n\", all_offsets: Some(OffsetModel { offset: Some(5), position: "
            "None }), partition_offset: Some([PartitionOffset { partition: 3, offset: OffsetModel { offset: None, "
            "position: Some(Beginning) } }]), create_topic: None, num_partitions: Some(-1), replicas: None }, "
            "TopicPartitionConfig { topic: \"b\", all_offsets: None, partition_offset: None, create_topic: None, "
            "num_partitions: None, replicas: None }]");
}

TEST(FmtTopicPartitionConfig, MultiLine) {
  TopicPartitionConfig a = topic_only("a");
  a.create_topic = false;
  a.replicas = 2;
  // Each level indents by four spaces and each item ends with a comma. Some(...) opens a level of
  // its own, so replicas = 2 takes three lines, with the 2 at twelve spaces.
  EXPECT_EQ(fmt_topic_partition_config({a}, true),
            "[\n"
            "    TopicPartitionConfig {\n"
            "        topic: \"a\",\n"
            "        all_offsets: None,\n"
            "        partition_offset: None,\n"
            "        create_topic: Some(\n"
            "            false,\n"
            "        ),\n"
            "        num_partitions: None,\n"
            "        replicas: Some(\n"
            "            2,\n"
            "        ),\n"
            "    },\n"
            "]");

  TopicPartitionConfig nested = topic_only("n");
  // Reaches the deepest nesting of a plain value here: list, config, Some, OffsetModel, Some,
  // which puts the 5 at twenty spaces.
  nested.all_offsets = OffsetModel{5, std::nullopt};
  nested.partition_offset = std::vector<PartitionOffset>{{3, OffsetModel{std::nullopt, PartitionPosition::End}}};
  TopicPartitionConfig empty_list = topic_only("e");
  // A set but empty vector differs from an unset one: it prints as Some around [], where the unset
  // field prints None.
  empty_list.partition_offset = std::vector<PartitionOffset>{};
  EXPECT_EQ(fmt_topic_partition_config({nested, empty_list}, true),
            "[\n"
            "    TopicPartitionConfig {\n"
            "        topic: \"n\",\n"
            "        all_offsets: Some(\n"
            "            OffsetModel {\n"
            "                offset: Some(\n"
            "                    5,\n"
            "                ),\n"
            "                position: None,\n"
            "            },\n"
            "        ),\n"
            "        partition_offset: Some(\n"
            "            [\n"
            "                PartitionOffset {\n"
            "                    partition: 3,\n"
            "                    offset: OffsetModel {\n"
            "                        offset: None,\n"
            "                        position: Some(\n"
            "                            End,\n"
            "                        ),\n"
            "                    },\n"
            "                },\n"
            "            ],\n"
            "        ),\n"
            "        create_topic: None,\n"
            "        num_partitions: None,\n"
            "        replicas: None,\n"
            "    },\n"
            "    TopicPartitionConfig {\n"
            "        topic: \"e\",\n"
            "        all_offsets: None,\n"
            "        partition_offset: Some(\n"
            "            [],\n"
            "        ),\n"
            "        create_topic: None,\n"
            "        num_partitions: None,\n"
            "        replicas: None,\n"
            "    },\n"
            "]");
}

}  // namespace
}  // namespace qavrel::kafka::consumer
