/*
 * Checks how offsets pass between librdkafka's raw 64-bit numbers, the library-side Offset and
 * this namespace's OffsetModel, then how partition lists become records and how these types print.
 * The mapping tests walk tables and stream the failing row's input into the message, so a broken
 * row can be told from its neighbours. List tests build a real librdkafka list with make_list and
 * lend out its raw pointer, while the List keeps ownership until the test ends. Debug texts are
 * compared character by character, so a changed space or comma fails them.
 */
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>

#include <memory>

#include "kafka/consumer/partition_offsets.h"
#include "rdkafka/offset.h"
#include "rdkafka/partition_list.h"

namespace qavrel::kafka::consumer {
namespace {

using rdkafka::Offset;

struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
using List = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;

List make_list(std::initializer_list<std::tuple<const char*, int32_t, int64_t>> elems) {
  // The 5 is an initial capacity, not a count: a new list has no elements and grows as they are
  // added.
  List list(rd_kafka_topic_partition_list_new(5));
  for (auto& [topic, partition, offset] : elems) {
    // The add call returns a pointer to the new element, which is used at once: a later add may
    // reallocate the array and leave it dangling.
    rd_kafka_topic_partition_list_add(list.get(), topic, partition)->offset = offset;
  }
  return list;
}

TEST(LibraryOffset, RawValuesAndTexts) {
  struct Case {
    int64_t raw;
    std::string text;
    std::optional<int64_t> back;
  };
  // Numbers from -2000 down count back from the end: -2005 is -2000 - 5, hence OffsetTail(5).
  // Negative numbers that are neither named nor a tail, such as -3 and -1999, still print but have
  // no raw form to go back to.
  const Case cases[] = {
      {-2, "Beginning", -2},       {-1, "End", -1},           {-1000, "Stored", -1000},
      {-1001, "Invalid", -1001},   {0, "Offset(0)", 0},       {42, "Offset(42)", 42},
      {-3, "Offset(-3)", std::nullopt}, {-1999, "Offset(-1999)", std::nullopt},
      {-2000, "OffsetTail(0)", -2000},  {-2005, "OffsetTail(5)", -2005},
  };
  for (const Case& c : cases) {
    Offset o = Offset::from_raw(c.raw);
    EXPECT_EQ(o.text(), c.text) << c.raw;
    EXPECT_EQ(o.to_raw(), c.back) << c.raw;
  }
  // A plain number is not reread as a named position: -1 given here is a negative offset, not End.
  EXPECT_EQ(Offset::at(-1).to_raw(), std::nullopt);
  EXPECT_EQ(Offset::at(5).text(), "Offset(5)");
}

TEST(OffsetModelMapping, TowardLibrary) {
  struct Case {
    OffsetModel model;
    std::optional<int64_t> raw;
  };
  // The number counts only when no position is set, so {7, End} gives -1 and the 7 is lost. With
  // neither set the result is Stored, -1000.
  const Case cases[] = {
      {{std::nullopt, PartitionPosition::Beginning}, -2},
      {{std::nullopt, PartitionPosition::End}, -1},
      {{std::nullopt, PartitionPosition::Stored}, -1000},
      {{std::nullopt, PartitionPosition::Invalid}, -1001},
      {{7, PartitionPosition::End}, -1},  // the position wins
      {{0, std::nullopt}, 0},
      {{42, std::nullopt}, 42},
      {{-1, std::nullopt}, std::nullopt},  // unrepresentable
      {{std::nullopt, std::nullopt}, -1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offset_model_to_offset(c.model).to_raw(), c.raw) << fmt_offset_model(c.model);
  }
}

TEST(OffsetModelMapping, FromLibrary) {
  struct Case {
    int64_t raw;
    OffsetModel model;
  };
  // This direction has an answer even for raw values that Offset cannot send back: -3 and -1999
  // stay as numbers. A tail keeps just its distance, so -2005 becomes offset 5 and would go out
  // again as the absolute offset 5.
  const Case cases[] = {
      {-2, {std::nullopt, PartitionPosition::Beginning}}, {-1, {std::nullopt, PartitionPosition::End}},
      {-1000, {std::nullopt, PartitionPosition::Stored}}, {-1001, {std::nullopt, PartitionPosition::Invalid}},
      {-2000, {0, std::nullopt}},   {-2005, {5, std::nullopt}},       {-1999, {-1999, std::nullopt}},
      {-1002, {-1002, std::nullopt}}, {-3, {-3, std::nullopt}},       {42, {42, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(offset_model_from_raw(c.raw), c.model) << c.raw;
  // Not symmetric: an empty model goes out as Stored and comes back as the position.
  EXPECT_EQ(offset_model_from_raw(*offset_model_to_offset({}).to_raw()),
            (OffsetModel{std::nullopt, PartitionPosition::Stored}));
}

TEST(PartitionList, RecordsPerElementInOrder) {
  List list = make_list({{"a", 0, -1001}, {"a", 1, 5}, {"b", 0, -2}});
  auto records = tpl_to_topic_partitions(list.get());
  ASSERT_TRUE(records.ok());
  // Elements are not grouped by topic: the two partitions of "a" stay two records with one
  // partition each.
  const std::vector<TopicPartition> want = {
      {"a", {{0, {std::nullopt, PartitionPosition::Invalid}}}},
      {"a", {{1, {5, std::nullopt}}}},
      {"b", {{0, {std::nullopt, PartitionPosition::Beginning}}}},
  };
  EXPECT_EQ(records.value(), want);

  List empty(rd_kafka_topic_partition_list_new(5));
  EXPECT_TRUE(tpl_to_topic_partitions(empty.get()).value().empty());
}

TEST(PartitionList, TopicNameNotUtf8) {
  // The byte 0xFF never occurs in UTF-8. One such name fails the strict conversion for the whole
  // list, even though "ok" comes first.
  List list = make_list({{"ok", 0, 1}, {"bad\xff", 0, 1}});
  auto records = tpl_to_topic_partitions(list.get());
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().status.name(), "GenericFailure");
  EXPECT_NE(records.error().reason.find("not valid UTF-8"), std::string::npos);
  auto lossy = tpl_to_topic_partitions_lossy(list.get());
  ASSERT_EQ(lossy.size(), 2u);
  // The lossy form keeps the element and puts U+FFFD, the bytes EF BF BD, in place of the bad
  // byte.
  EXPECT_EQ(lossy[1].topic, "bad\xEF\xBF\xBD");
}

TEST(PartitionList, DebugText) {
  List list = make_list({{"a", 0, 42}, {"b\"", 3, -2}, {"c", 1, -2003}});
  // The error sits on one element, so its neighbours must still print Ok(()).
  list->elems[1].err = RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS;
  EXPECT_EQ(rdkafka::partition_list_debug_text(list.get()),
            "[TopicPartitionListElem { topic: \"a\", partition: 0, offset: Offset(42), metadata: \"\", error: Ok(()) }, "
            "TopicPartitionListElem { topic: \"b\\\"\", partition: 3, offset: Beginning, metadata: \"\", error: "
            "Err(KafkaError (Offset fetch error: RebalanceInProgress (Broker: Group rebalance in progress))) }, "
            "TopicPartitionListElem { topic: \"c\", partition: 1, offset: OffsetTail(3), metadata: \"\", error: Ok(()) }]");
  EXPECT_EQ(rdkafka::partition_list_debug_text(nullptr), "[]");
}

TEST(DebugTexts, OneLine) {
  EXPECT_EQ(fmt_partition_position(std::nullopt), "None");
  EXPECT_EQ(fmt_partition_position(PartitionPosition::Beginning), "Some(Beginning)");
  EXPECT_EQ(fmt_offset_model({5, std::nullopt}), "OffsetModel { offset: Some(5), position: None }");
  EXPECT_EQ(fmt_offset_model({std::nullopt, PartitionPosition::End}), "OffsetModel { offset: None, position: Some(End) }");
  PartitionOffset po{3, {std::nullopt, PartitionPosition::Beginning}};
  EXPECT_EQ(fmt_partition_offset(po),
            "PartitionOffset { partition: 3, offset: OffsetModel { offset: None, position: Some(Beginning) } }");
  EXPECT_EQ(fmt_partition_offsets({}), "[]");
  EXPECT_EQ(fmt_partition_offsets({po, {1, {0, std::nullopt}}}),
            std::string("[PartitionOffset { partition: 3, offset: OffsetModel { offset: None, position: Some(Beginning) } }, ")
                .append("PartitionOffset { partition: 1, offset: OffsetModel { offset: Some(0), position: None } }]"));
}

TEST(DebugTexts, MultiLine) {
  EXPECT_EQ(fmt_offset_model_pretty({5, std::nullopt}),
            "OffsetModel {\n"
            "    offset: Some(\n"
            "        5,\n"
            "    ),\n"
            "    position: None,\n"
            "}");
  EXPECT_EQ(fmt_partition_offsets_pretty({}), "[]");
  // The 4 is the indentation of the surrounding text. It is not applied to the opening bracket,
  // which continues a line already begun; items go to 4 + 4 = 8 spaces and the closing bracket to
  // 4.
  EXPECT_EQ(fmt_partition_offsets_pretty({{3, {std::nullopt, PartitionPosition::Beginning}}}, 4),
            "[\n"
            "        PartitionOffset {\n"
            "            partition: 3,\n"
            "            offset: OffsetModel {\n"
            "                offset: None,\n"
            "                position: Some(\n"
            "                    Beginning,\n"
            "                ),\n"
            "            },\n"
            "        },\n"
            "    ]");
}

}  // namespace
}  // namespace qavrel::kafka::consumer
