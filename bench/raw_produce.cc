// The ceiling for the producer benchmark: librdkafka driven straight from C.
//
// Mode "batch" (the default) is shaped like the add-on's `send` with auto-flush on (copy flag, no
// partition, empty key, one flush per batch), so that any gap between the two is the cost of the
// add-on's own layers. Mode "stream" never waits for a batch: it hands every message over as fast
// as librdkafka takes it, serving delivery reports in between, and flushes once at the end: what
// librdkafka reaches when nothing waits on it.
//
//   qavrel-bench-raw-produce <brokers> <topic> <message-size> <batch-size> <messages> <acks>
//                            [linger.ms [batch|stream]]
//
// Prints one JSON line on standard output; diagnostics go to standard error.

#include <librdkafka/rdkafka.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
using KafkaPtr = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

struct Counts {
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  rd_kafka_resp_err_t first_error = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void on_delivery(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
  auto* counts = static_cast<Counts*>(opaque);
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++counts->delivered;
  } else {
    if (counts->failed == 0) counts->first_error = msg->err;
    ++counts->failed;
  }
}

bool parse_count(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) return false;
  out = value;
  return true;
}

bool set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "config %s=%s: %s\n", name, value.c_str(), err);
    return false;
  }
  return true;
}

// Hands over `count` messages, waiting for room when librdkafka's queue is full, as a caller
// of the add-on would see its batch refused otherwise.
rd_kafka_resp_err_t produce(rd_kafka_t* rk, const char* topic, const std::vector<char>& payload,
                            std::uint64_t count) {
  static const char empty_key[1] = {0};
  for (std::uint64_t i = 0; i < count; ++i) {
    for (;;) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
          RD_KAFKA_V_KEY(empty_key, 0), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return err;
      rd_kafka_poll(rk, 10);
    }
  }
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// CPU time of the whole process (every librdkafka thread included), in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 9) {
    std::fprintf(stderr,
                 "usage: %s <brokers> <topic> <message-size> <batch-size> <messages> <acks> "
                 "[linger.ms [batch|stream]]\n",
                 argv[0]);
    return 2;
  }
  const std::string brokers = argv[1];
  const char* topic = argv[2];
  std::uint64_t message_size = 0, batch_size = 0, total = 0;
  if (!parse_count(argv[3], message_size) || !parse_count(argv[4], batch_size) ||
      !parse_count(argv[5], total)) {
    std::fprintf(stderr, "message size, batch size and message count must be positive integers\n");
    return 2;
  }
  const std::string acks = argv[6];
  const std::string linger = argc >= 8 ? argv[7] : "5";
  const std::string mode = argc >= 9 ? argv[8] : "batch";
  if (mode != "batch" && mode != "stream") {
    std::fprintf(stderr, "mode must be batch or stream\n");
    return 2;
  }
  const bool stream = mode == "stream";

  Counts counts;
  ConfPtr conf(rd_kafka_conf_new());
  if (!set(conf.get(), "bootstrap.servers", brokers) || !set(conf.get(), "acks", acks) ||
      !set(conf.get(), "linger.ms", linger) || !set(conf.get(), "client.id", "bench-raw")) {
    return 2;
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
  rd_kafka_conf_set_opaque(conf.get(), &counts);

  char err[512];
  KafkaPtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "rd_kafka_new: %s\n", err);
    return 1;
  }
  conf.release();  // owned by the handle from here on

  const std::vector<char> payload(message_size, 'x');
  constexpr int flush_timeout_ms = 30000;

  // One message first, so that connecting and fetching the topic's metadata stay out of the
  // measured time, as they do for the other clients.
  if (auto e = produce(rk.get(), topic, payload, 1); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "warm-up produce: %s\n", rd_kafka_err2str(e));
    return 1;
  }
  if (auto e = rd_kafka_flush(rk.get(), flush_timeout_ms); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "warm-up flush: %s\n", rd_kafka_err2str(e));
    return 1;
  }
  if (counts.failed != 0) {
    std::fprintf(stderr, "warm-up delivery: %s\n", rd_kafka_err2str(counts.first_error));
    return 1;
  }
  counts = Counts{};

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    const std::uint64_t n = std::min(batch_size, total - sent);
    if (auto e = produce(rk.get(), topic, payload, n); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "produce: %s\n", rd_kafka_err2str(e));
      return 1;
    }
    sent += n;
    if (stream) {
      rd_kafka_poll(rk.get(), 0);
      if (sent < total) continue;
    }
    if (auto e = rd_kafka_flush(rk.get(), flush_timeout_ms); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "flush: %s\n", rd_kafka_err2str(e));
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;

  const double msgs_per_sec = static_cast<double>(total) / seconds;
  const double mb_per_sec = static_cast<double>(total * message_size) / seconds / 1e6;
  std::printf(
      "{\"client\":\"%s\",\"messageSize\":%llu,\"batchSize\":%llu,\"messages\":%llu,"
      "\"delivered\":%llu,\"failed\":%llu,\"firstError\":\"%s\",\"seconds\":%.6f,"
      "\"msgsPerSec\":%.1f,\"mbPerSec\":%.3f,\"cpuSeconds\":%.6f}\n",
      stream ? "raw-stream" : "raw", static_cast<unsigned long long>(message_size),
      static_cast<unsigned long long>(batch_size),
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(counts.delivered),
      static_cast<unsigned long long>(counts.failed),
      counts.failed ? rd_kafka_err2name(counts.first_error) : "", seconds, msgs_per_sec,
      mb_per_sec, cpu);
  return counts.failed == 0 ? 0 : 1;
}
