// The ceiling for the consumer benchmark: a librdkafka consumer driven straight from C++, a
// fresh group subscribed to the topic and reading it from the beginning, messages taken from the
// consumer queue in batches with rd_kafka_consume_batch_queue (the fastest way librdkafka hands
// them out), so that any gap between it and the add-on is the cost of the add-on's own layers.
//
//   qavrel-bench-raw-consume <brokers> <topic> <group> <messages> [max-seconds] [batch-size]
//
// The clock runs from the first message to the <messages>-th. After max-seconds (default 30)
// from the first message the run stops and is rated on what it received by then. Prints one
// JSON line on standard output; diagnostics go to standard error.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* queue) const { rd_kafka_queue_destroy(queue); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
using KafkaPtr = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using ListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;
using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> parse_count(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

bool set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "config %s=%s: %s\n", name, value.c_str(), err);
    return false;
  }
  return true;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <brokers> <topic> <group> <messages> [max-seconds] [batch-size] [name=value ...]\n",
                 argv[0]);
    return 2;
  }
  const std::string brokers = argv[1];
  const std::string topic = argv[2];
  const std::string group = argv[3];
  const auto total = parse_count(argv[4]);
  const auto max_seconds = argc > 5 ? parse_count(argv[5]) : std::optional<std::uint64_t>(30);
  const auto batch_size = argc > 6 ? parse_count(argv[6]) : std::optional<std::uint64_t>(1000);
  if (!total || !max_seconds || !batch_size) {
    std::fprintf(stderr, "messages, max-seconds and batch-size must be positive integers\n");
    return 2;
  }

  ConfPtr conf(rd_kafka_conf_new());
  if (!set(conf.get(), "bootstrap.servers", brokers) || !set(conf.get(), "group.id", group) ||
      !set(conf.get(), "auto.offset.reset", "earliest") ||
      !set(conf.get(), "client.id", "bench-raw-consume")) {
    return 2;
  }
  // Further librdkafka properties, as qavrel's consumer of the same run gets them.
  for (int i = 7; i < argc; ++i) {
    const std::string entry = argv[i];
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "not a name=value property: %s\n", entry.c_str());
      return 2;
    }
    if (!set(conf.get(), entry.substr(0, eq).c_str(), entry.substr(eq + 1))) return 2;
  }
  char err[512];
  KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "rd_kafka_new: %s\n", err);
    return 1;
  }
  conf.release();  // owned by the handle from here on
  rd_kafka_poll_set_consumer(rk.get());

  {
    ListPtr topics(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
    if (auto e = rd_kafka_subscribe(rk.get(), topics.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "subscribe: %s\n", rd_kafka_err2str(e));
      return 1;
    }
  }
  QueuePtr queue(rd_kafka_queue_get_consumer(rk.get()));

  // Joining the group and the first fetch are not measured, but they may not take for ever.
  constexpr double join_limit_seconds = 60;
  const auto opened = Clock::now();
  std::vector<rd_kafka_message_t*> batch(*batch_size);
  std::uint64_t received = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t errors = 0;
  std::string first_error;
  std::uint64_t first_batch = 0;  // messages that came with the first one, at the clock's start
  std::optional<Clock::time_point> first;
  Clock::time_point last{};

  while (received < *total) {
    const ssize_t n =
        rd_kafka_consume_batch_queue(queue.get(), 100, batch.data(), batch.size());
    if (n < 0) {
      std::fprintf(stderr, "consume: %s\n", rd_kafka_err2str(rd_kafka_last_error()));
      return 1;
    }
    for (ssize_t i = 0; i < n; ++i) {
      rd_kafka_message_t* msg = batch[static_cast<size_t>(i)];
      if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (!first) first = Clock::now();
        ++received;
        payload_bytes += msg->len;
      } else if (msg->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        if (errors++ == 0) first_error = rd_kafka_message_errstr(msg);
      }
      rd_kafka_message_destroy(msg);
    }
    const auto now = Clock::now();
    if (first_batch == 0) first_batch = received;
    if (received > 0) last = now;
    if (received >= *total) break;
    if (first && seconds_between(*first, now) >= static_cast<double>(*max_seconds)) break;
    if (!first && seconds_between(opened, now) >= join_limit_seconds) {
      std::fprintf(stderr, "no message within %.0f s%s%s\n", join_limit_seconds,
                   errors ? ": " : "", first_error.c_str());
      return 1;
    }
  }

  rd_kafka_consumer_close(rk.get());

  // The clock starts when the first batch arrives, so it covers the messages after that batch.
  const double seconds = seconds_between(*first, last);
  const double counted = static_cast<double>(received - first_batch);
  const double msgs_per_sec = seconds > 0 ? counted / seconds : 0;
  const double mb_per_sec =
      seconds > 0 ? counted * (static_cast<double>(payload_bytes) / static_cast<double>(received)) /
                        seconds / 1e6
                  : 0;
  std::printf(
      "{\"client\":\"raw\",\"messages\":%llu,\"firstBatch\":%llu,\"payloadBytes\":%llu,"
      "\"errors\":%llu,"
      "\"seconds\":%.6f,\"msgsPerSec\":%.1f,\"mbPerSec\":%.3f}\n",
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(first_batch),
      static_cast<unsigned long long>(payload_bytes),
      static_cast<unsigned long long>(errors), seconds, msgs_per_sec, mb_per_sec);
  return 0;
}
