// qavrel-mock-cluster: a librdkafka mock cluster on 127.0.0.1 for tests and demos.
//
//   qavrel-mock-cluster [--brokers N] [--topic NAME[:PARTITIONS[:REPLICATION]]]...
//                       [--leaderless NAME:PARTITION]... [--ignore-stdin]
//
// --leaderless takes the leader away from a partition of a topic made with --topic, so that
// messages to it stay queued: a partition that is unavailable.
// Prints the bootstrap servers on one line, then serves until standard input reaches end of file
// (the parent went away or closed the pipe; skipped with --ignore-stdin) or SIGTERM/SIGINT
// arrives, and exits 0. Meanwhile each line on standard input is a fault to inject:
//   request-errors API_KEY ERROR_CODE [COUNT]   the next COUNT (default 1) requests of that
//                                               Kafka API fail with that error code
//   request-delay BROKER_ID API_KEY MS [COUNT]  that broker answers the next COUNT (default 1)
//                                               requests of that Kafka API after MS milliseconds
//   broker-down ID / broker-up ID               a broker drops its connections / comes back
// and is answered with "ok" or "error: ..." on standard output. Tying the lifetime to stdin means a test runner that dies cannot leave
// brokers behind.
//
// The mock brokers speak enough of the protocol for producing, consuming, groups and offsets,
// but not the admin requests CreateTopics or DescribeConfigs: topics come from --topic (or from
// auto-creation on metadata requests).

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct TopicRequest {
  std::string name;
  int partitions = 1;
  int replication = 1;
};

struct Options {
  int brokers = 3;
  std::vector<TopicRequest> topics;
  std::vector<std::pair<std::string, int>> leaderless;
  bool ignore_stdin = false;
};

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ClusterDeleter {
  void operator()(rd_kafka_mock_cluster_t* cluster) const { rd_kafka_mock_cluster_destroy(cluster); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using ClusterPtr = std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter>;

constexpr const char* kUsage =
    "usage: qavrel-mock-cluster [--brokers N] [--topic NAME[:PARTITIONS[:REPLICATION]]]... "
    "[--leaderless NAME:PARTITION]... [--ignore-stdin]\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "qavrel-mock-cluster: %s\n", message.c_str());
  std::exit(2);
}

std::optional<int> parse_positive(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

TopicRequest parse_topic(std::string_view text) {
  TopicRequest topic;
  const size_t first = text.find(':');
  topic.name = std::string(text.substr(0, first));
  if (topic.name.empty()) fail("empty topic name in --topic " + std::string(text));
  if (first == std::string_view::npos) return topic;
  std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find(':');
  const auto partitions = parse_positive(rest.substr(0, second));
  if (!partitions) fail("bad partition count in --topic " + std::string(text));
  topic.partitions = *partitions;
  if (second != std::string_view::npos) {
    const auto replication = parse_positive(rest.substr(second + 1));
    if (!replication) fail("bad replication factor in --topic " + std::string(text));
    topic.replication = *replication;
  }
  return topic;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--brokers") {
      const std::string_view text = value();
      const auto brokers = parse_positive(text);
      if (!brokers) fail("bad broker count " + std::string(text));
      options.brokers = *brokers;
    } else if (arg == "--topic") {
      options.topics.push_back(parse_topic(value()));
    } else if (arg == "--leaderless") {
      const std::string_view text = value();
      const size_t colon = text.rfind(':');
      int partition = -1;
      if (colon == std::string_view::npos || colon == 0 ||
          std::from_chars(text.data() + colon + 1, text.data() + text.size(), partition).ec != std::errc() ||
          partition < 0) {
        fail("bad partition in --leaderless " + std::string(text));
      }
      options.leaderless.emplace_back(std::string(text.substr(0, colon)), partition);
    } else if (arg == "--ignore-stdin" && !inline_value) {
      options.ignore_stdin = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fputs(kUsage, stderr);
      fail("unknown argument " + std::string(argv[i]));
    }
  }
  return options;
}

// The host handle never connects anywhere; only its warnings and errors are worth showing.
void log_to_stderr(const rd_kafka_t*, int level, const char* facility, const char* message) {
  if (level <= 4) std::fprintf(stderr, "qavrel-mock-cluster: %s: %s\n", facility, message);
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string run_command(rd_kafka_mock_cluster_t* cluster, const std::string& line) {
  const std::vector<std::string> words = split_words(line);
  if (words.empty()) return "error: empty command";
  const std::string& name = words[0];
  if (name == "request-errors" && (words.size() == 3 || words.size() == 4)) {
    const auto api = parse_int(words[1]);
    const auto code = parse_int(words[2]);
    const auto count = words.size() == 4 ? parse_positive(words[3]) : std::optional<int>(1);
    if (!api || !code || !count || *count > 1000) return "error: bad request-errors arguments";
    std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(*count), static_cast<rd_kafka_resp_err_t>(*code));
    rd_kafka_mock_push_request_errors_array(cluster, static_cast<int16_t>(*api), errors.size(), errors.data());
    return "ok";
  }
  if (name == "request-delay" && (words.size() == 4 || words.size() == 5)) {
    const auto id = parse_int(words[1]);
    const auto api = parse_int(words[2]);
    const auto delay = parse_int(words[3]);
    const auto count = words.size() == 5 ? parse_positive(words[4]) : std::optional<int>(1);
    if (!id || !api || !delay || *delay < 0 || !count || *count > 1000) return "error: bad request-delay arguments";
    for (int i = 0; i < *count; ++i) {
      const rd_kafka_resp_err_t err = rd_kafka_mock_broker_push_request_error_rtts(
          cluster, *id, static_cast<int16_t>(*api), 1, RD_KAFKA_RESP_ERR_NO_ERROR, *delay);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return std::string("error: ") + rd_kafka_err2str(err);
    }
    return "ok";
  }
  if ((name == "broker-down" || name == "broker-up") && words.size() == 2) {
    const auto id = parse_int(words[1]);
    if (!id) return "error: bad broker id";
    const rd_kafka_resp_err_t err = name == "broker-down" ? rd_kafka_mock_broker_set_down(cluster, *id)
                                                          : rd_kafka_mock_broker_set_up(cluster, *id);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return std::string("error: ") + rd_kafka_err2str(err);
    return "ok";
  }
  return "error: unknown command " + name;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // Block the stop signals before librdkafka starts its threads, so they inherit the mask and
  // only the sigwait below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char errstr[512];
  ConfPtr conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), log_to_stderr);
  if (rd_kafka_conf_set(conf.get(), "client.id", "qavrel-mock-cluster", errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    fail(errstr);
  }
  HandlePtr host(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!host) fail(std::string("cannot create the host handle: ") + errstr);
  conf.release();  // rd_kafka_new took it

  ClusterPtr cluster(rd_kafka_mock_cluster_new(host.get(), options.brokers));
  if (!cluster) fail("cannot create a mock cluster of " + std::to_string(options.brokers) + " brokers");

  for (const TopicRequest& topic : options.topics) {
    if (topic.replication > options.brokers) {
      fail("replication factor " + std::to_string(topic.replication) + " of topic " + topic.name +
           " exceeds the " + std::to_string(options.brokers) + " brokers");
    }
    const rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(
        cluster.get(), topic.name.c_str(), topic.partitions, topic.replication);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      fail("cannot create topic " + topic.name + ": " + rd_kafka_err2str(err));
    }
  }

  for (const auto& [name, partition] : options.leaderless) {
    const rd_kafka_resp_err_t err = rd_kafka_mock_partition_set_leader(cluster.get(), name.c_str(), partition, -1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      fail("cannot take the leader of " + name + ":" + std::to_string(partition) + ": " + rd_kafka_err2str(err));
    }
  }

  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster.get()));
  std::fflush(stdout);

  if (!options.ignore_stdin) {
    // End of input stops the cluster the same way a signal does. Detached: when a signal comes
    // first, the thread is still blocked in read and ends with the process.
    std::thread([cluster = cluster.get()] {
      char buffer[256];
      std::string pending;
      for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
        if (n < 0) continue;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          const std::string answer = run_command(cluster, line);
          std::printf("%s\n", answer.c_str());
          std::fflush(stdout);
        }
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  cluster.reset();
  host.reset();
  return 0;
}
