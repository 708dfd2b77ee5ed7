/*
 * Tests a logger that writes one JSON object per line: how its filter is read, how lines are
 * built, and how it behaves with many threads or with a reader that is late or absent. The filter
 * and the output descriptor are state of the whole process, so tests that touch them use a fixture
 * that resets the log before and after. Such a test sets the filter, points the log at a pipe
 * through one of two helper classes, logs, and then ends the output to read what arrived. Writing
 * threads have to be joined before the output is ended, because both helpers then close the write
 * end.
 */
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <array>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qavrel::log {
namespace {

using detail::format_line;
using detail::format_timestamp;
using nlohmann::ordered_json;

// Everything written through the log while it lives, read from a pipe by a thread of its own so
// that writers never block on a full pipe.
class CapturedOutput {
 public:
  CapturedOutput() {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        // `read` gives 0 once the write end is closed and the pipe is empty, which is how finish()
        // ends this thread.
        if (n <= 0) break;
        data_.append(buf, static_cast<size_t>(n));
      }
    });
    // Done last, so that a reader is already there when the first line is written.
    detail::set_output_fd_for_testing(fds_[1]);
  }
  ~CapturedOutput() { finish(); }

  // The lines written so far, each without its line feed; ends the capture.
  std::vector<std::string> lines() {
    // The reader fills `data_` without a lock, so it has to be joined before the text is looked
    // at. Whatever is logged after this is no longer captured.
    finish();
    std::vector<std::string> out;
    EXPECT_TRUE(data_.empty() || data_.back() == '\n') << "unterminated output";
    size_t start = 0;
    for (size_t nl; (nl = data_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(data_.substr(start, nl - start));
    }
    return out;
  }

 private:
  void finish() {
    // The thread is no longer joinable after the first call, so the destructor can follow lines()
    // without closing the descriptors twice.
    if (!reader_.joinable()) return;
    // The order matters: the log lets go of the descriptor before it is closed, or a later line
    // could go to a closed or reused number. Closing the write end then lets the reader finish,
    // and the read end goes last so that nothing left in the pipe is lost.
    detail::set_output_fd_for_testing(-1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

// A pipe whose reader reads only when told to: the log's output while it lives. Its write end is
// non-blocking as Node.js leaves a piped standard output once it is used, or blocking as the
// process got it.
class SlowPipe {
 public:
  explicit SlowPipe(bool non_blocking) {
    EXPECT_EQ(::pipe(fds_), 0);
    if (non_blocking) {
      // Adds the flag to those already set. The read end is not affected, so reading from it still
      // blocks.
      EXPECT_EQ(::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK), 0);
    }
    detail::set_output_fd_for_testing(fds_[1]);
  }
  ~SlowPipe() {
    // finish() sets the descriptor to -1, so a test that has called it does not end the output
    // twice.
    if (fds_[1] >= 0) finish();
    ::close(fds_[0]);
  }

  // Reads what the pipe holds now, without waiting for more.
  void drain() {
    char buf[65536];
    // With a timeout of 0, `poll` returns 0 as soon as the pipe is empty. The read alone would
    // block then, because the write end is still open.
    while (::poll(std::array<pollfd, 1>{pollfd{fds_[0], POLLIN, 0}}.data(), 1, 0) > 0) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  // From now on a thread of its own reads everything, until finish().
  void start_reading() {
    // Appends to `data_` without a lock, so drain() and data() must not be used while this thread
    // runs.
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) data_.append(buf, static_cast<size_t>(n));
    });
  }
  // Ends the output (call it once the writers are done) and reads the rest.
  void finish() {
    detail::set_output_fd_for_testing(-1);
    ::close(fds_[1]);
    fds_[1] = -1;
    // If nobody has been reading, a reader is started now to fetch what is left. It ends by
    // itself, since the write end is closed.
    if (!reader_.joinable()) start_reading();
    reader_.join();
  }
  // Complete only after finish(), which joins the reader.
  const std::string& data() const { return data_; }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

// Every line of `data`, each of which must be a whole JSON line.
std::vector<ordered_json> whole_lines(const std::string& data) {
  std::vector<ordered_json> out;
  EXPECT_TRUE(data.empty() || data.back() == '\n') << "unterminated output";
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = data.substr(start, nl - start);
    try {
      out.push_back(ordered_json::parse(line));
    } catch (const std::exception&) {
      // A line that does not parse is reported and left out, and the loop goes on, so one run
      // shows all the torn lines. Only 120 bytes are printed because lines can be thousands long.
      ADD_FAILURE() << "torn line: " << line.substr(0, 120) << "...";
    }
  }
  return out;
}

// Starts and ends each test with a log that is not set up, so that no filter, first set-up or
// descriptor carries over to the next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_for_testing(); }
  void TearDown() override {
    detail::set_output_fd_for_testing(-1);
    detail::reset_for_testing();
  }
  // A thread's lines "<thread> <index> <padding>"; some longer than a pipe's atomic write size.
  static void write_numbered_lines(int thread, int count) {
    for (int i = 0; i < count; ++i) {
      QAVREL_LOG(Level::Info, "qavrel::test", "{} {} {}", thread, i,
                 std::string(i % 3 == 0 ? 9000 : 300, 'x'));
    }
  }
};

ordered_json parse(const std::string& line) { return ordered_json::parse(line); }

// `ordered_json` keeps the keys as they stand in the text. The plain json type sorts them and
// would hide a wrong order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(ParseLogFilter, NumbersFirstThenNamesInAnyCase) {
  struct Case { std::optional<std::string> text; Level expected; };
  // A number is an optional '+' and digits with a value from 1 to 5, leading zeros allowed; names
  // match in any mix of ASCII case. Everything else, an absent text and surrounding spaces
  // included, falls back to Error. The number just above the 64-bit range would wrap to 3 and pass
  // as Info if overflow went unnoticed.
  const Case cases[] = {
      {std::nullopt, Level::Error}, {"", Level::Error},
      {"1", Level::Error},   {"2", Level::Warn},   {"3", Level::Info},
      {"4", Level::Debug},   {"5", Level::Trace},  {"+3", Level::Info},
      {"003", Level::Info},  {"03", Level::Info},  {"+005", Level::Trace},
      {"0", Level::Error},   {"6", Level::Error},  {"-1", Level::Error},
      {"+", Level::Error},   {"-", Level::Error},  {"++3", Level::Error},
      {"3 ", Level::Error},  {"+-3", Level::Error}, {"0x3", Level::Error},
      {"99999999999999999999999", Level::Error},
      {"18446744073709551619", Level::Error},  // 3 more than 64 bits can hold
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"INFO", Level::Info},
      {"Info", Level::Info},   {"DeBuG", Level::Debug}, {"TRACE", Level::Trace},
      {"WARN", Level::Warn},
      {"warning", Level::Error}, {"verbose", Level::Error}, {" info", Level::Error},
      {"info ", Level::Error},   {"inf", Level::Error},
      {"\xC4\xB0nfo", Level::Error},  // no Unicode case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_filter(c.text), c.expected) << c.text.value_or("<absent>");
  }
}

TEST(LogFormat, TimestampIsUtcWithSixFractionalDigits) {
  struct Case { int64_t micros; const char* text; };
  // The digit separator splits whole seconds from microseconds. For -1 the seconds must be rounded
  // down, to -1 s plus 999999 µs; rounding towards zero would land in 1970. Years beyond 9999 get
  // a plus sign and a fifth digit.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1741064767'123456, "2025-03-04T05:06:07.123456Z"},
      {1709251199'999999, "2024-02-29T23:59:59.999999Z"},
      {1741064767'000001, "2025-03-04T05:06:07.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {253402300799'999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800'000000, "+10000-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.micros), c.text);
  }
}

TEST(LogFormat, OwnEventHasOnlyAMessageField) {
  // A null origin leaves out all the "log." fields. The whole string is compared, so the order of
  // the keys and the single line feed at the end are fixed too.
  EXPECT_EQ(format_line(1741064767'123456, Level::Info, "qavrel::kafka::producer::kafka_producer",
                        "Auto flush is disabled. You must call flush() manually.", nullptr),
            "{\"timestamp\":\"2025-03-04T05:06:07.123456Z\",\"level\":\"INFO\","
            "\"fields\":{\"message\":\"Auto flush is disabled. You must call flush() manually.\"},"
            "\"target\":\"qavrel::kafka::producer::kafka_producer\"}\n");
}

TEST(LogFormat, BridgedRecordCarriesItsOrigin) {
  const RecordOrigin full{"librdkafka", "qavrel::rdkafka::client", "src/rdkafka/client.cc", 42};
  EXPECT_EQ(format_line(0, Level::Debug, "librdkafka", "librdkafka: FETCH x", &full),
            "{\"timestamp\":\"1970-01-01T00:00:00.000000Z\",\"level\":\"DEBUG\","
            "\"fields\":{\"message\":\"librdkafka: FETCH x\",\"log.target\":\"librdkafka\","
            "\"log.module_path\":\"qavrel::rdkafka::client\",\"log.file\":\"src/rdkafka/client.cc\","
            "\"log.line\":42},\"target\":\"librdkafka\"}\n");

  const RecordOrigin bare{"t", nullptr, nullptr, 0};
  EXPECT_EQ(format_line(0, Level::Warn, "t", "m", &bare),
            "{\"timestamp\":\"1970-01-01T00:00:00.000000Z\",\"level\":\"WARN\","
            "\"fields\":{\"message\":\"m\",\"log.target\":\"t\"},\"target\":\"t\"}\n");
}

TEST(LogFormat, EscapesTheMessageIntoOneLine) {
  const std::string message = "say \"hi\" \\ next\nline\ttab\x01 caf\xC3\xA9 \x7f";
  const std::string line = format_line(0, Level::Error, "t", message, nullptr);
  EXPECT_NE(line.find("\"message\":\"say \\\"hi\\\" \\\\ next\\nline\\ttab\\u0001 caf\xC3\xA9 \x7f\""),
            std::string::npos)
      << line;
  // The one real line feed is the last byte. A reader that splits the output at line feeds depends
  // on this.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parse(line)["fields"]["message"], message);
}

TEST(RepoRelativePath, StartsAtTheLastSrcDirectory) {
  // A static_assert, so the path must be computable at compile time.
  static_assert(std::string_view(repo_relative_path("/work/main/src/rdkafka/client.cc")) ==
                "src/rdkafka/client.cc");
  EXPECT_STREQ(repo_relative_path("src/log/log.cc"), "src/log/log.cc");
  // The last "src" directory counts, so a checkout that itself lies below another "src" still
  // gives the short path.
  EXPECT_STREQ(repo_relative_path("/home/src/repo/src/a.cc"), "src/a.cc");
  // "mysrc" is not a directory called "src", so the path stays whole; the same goes for a path
  // that has none.
  EXPECT_STREQ(repo_relative_path("/repo/mysrc/a.cc"), "/repo/mysrc/a.cc");
  EXPECT_STREQ(repo_relative_path("/repo/test/a.cc"), "/repo/test/a.cc");
}

TEST_F(LogTest, NothingPassesBeforeSetUp) {
  CapturedOutput out;
  // Before set-up even Error is off. The direct calls below must drop their lines themselves, as
  // nothing checks the level for them here.
  EXPECT_FALSE(enabled(Level::Error));
  EXPECT_FALSE(record_enabled(Level::Error));
  QAVREL_LOG(Level::Error, "t", "dropped {}", 1);
  emit(Level::Error, "t", "dropped");
  log_librdkafka(0, "FAC", "dropped");
  EXPECT_TRUE(out.lines().empty());
}

TEST_F(LogTest, FilterDropsLessSevereEventsBeforeFormatting) {
  detail::set_filter_for_testing(Level::Info);
  CapturedOutput out;
  int formatted = 0;
  // Counts how often a macro evaluates its arguments, which shows whether a dropped event was
  // formatted at all.
  const auto count = [&] { return ++formatted; };
  QAVREL_LOG(Level::Trace, "t", "trace {}", count());
  QAVREL_LOG(Level::Debug, "t", "debug {}", count());
  QAVREL_LOG(Level::Info, "t", "info {}", count());
  QAVREL_LOG(Level::Warn, "t", "warn {}", count());
  QAVREL_LOG(Level::Error, "t", "error {}", count());
  // `emit` is called without the macro, so it has to apply the filter on its own.
  emit(Level::Debug, "t", "dropped as well");
  EXPECT_EQ(formatted, 3);

  std::vector<std::string> levels, messages;
  for (const auto& line : out.lines()) {
    const auto json = parse(line);
    levels.push_back(json["level"]);
    messages.push_back(json["fields"]["message"]);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR"}));
  // The first event that passes gets number 1: the trace and debug calls above did not even run
  // `count()`.
  EXPECT_EQ(messages, (std::vector<std::string>{"info 1", "warn 2", "error 3"}));
}

TEST_F(LogTest, WrittenLinesHaveTheFourKeysInOrder) {
  detail::set_filter_for_testing(Level::Trace);
  CapturedOutput out;
  QAVREL_LOG(Level::Trace, "qavrel::kafka::kafka_client_config", "x");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto json = parse(lines[0]);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(keys_of(json["fields"]), (std::vector<std::string>{"message"}));
  EXPECT_EQ(json["target"], "qavrel::kafka::kafka_client_config");
  // The time comes from the real clock, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(json["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << json["timestamp"];
}

TEST_F(LogTest, ClientLayerRecordsCarryTheirSourceOrigin) {
  detail::set_filter_for_testing(Level::Debug);
  CapturedOutput out;
  // Both statements share one line on purpose: `line` has to equal the line number the macro
  // records.
  const int line = __LINE__; QAVREL_LIB_LOG(Level::Info, "qavrel::rdkafka::producer", "queued {}", 3);
  QAVREL_LIB_LOG(Level::Trace, "qavrel::rdkafka::producer", "dropped");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto json = parse(lines[0]);
  EXPECT_EQ(keys_of(json["fields"]), (std::vector<std::string>{"message", "log.target",
                                                               "log.module_path", "log.file",
                                                               "log.line"}));
  EXPECT_EQ(json["fields"]["message"], "queued 3");
  EXPECT_EQ(json["fields"]["log.target"], "qavrel::rdkafka::producer");
  EXPECT_EQ(json["fields"]["log.module_path"], "qavrel::rdkafka::producer");
  // Only the end is compared, because the directories in front depend on the path given to the
  // compiler.
  EXPECT_TRUE(json["fields"]["log.file"].get<std::string>().ends_with("log_test.cc"));
  EXPECT_EQ(json["fields"]["log.line"], line);
  EXPECT_EQ(json["target"], "qavrel::rdkafka::producer");
  EXPECT_EQ(json["level"], "INFO");
}

TEST_F(LogTest, LibrdkafkaLevelsMapOntoLogLevels) {
  detail::set_filter_for_testing(Level::Trace);
  CapturedOutput out;
  // Levels 0 to 3 become ERROR, 4 WARN, 5 and 6 INFO, and 7 DEBUG. 8 is beyond the syslog range
  // and counts as DEBUG.
  for (int syslog = 0; syslog <= 8; ++syslog) log_librdkafka(syslog, "FAC", "text");
  std::vector<std::string> levels;
  for (const auto& line : out.lines()) levels.push_back(parse(line)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"ERROR", "ERROR", "ERROR", "ERROR", "WARN", "INFO",
                                              "INFO", "DEBUG", "DEBUG"}));
}

TEST_F(LogTest, LibrdkafkaLinesAreTrimmedAndMadeValid) {
  detail::set_filter_for_testing(Level::Trace);
  CapturedOutput out;
  struct Case { std::string facility, text, message; };
  // Facility and text are trimmed separately, and Unicode spaces count: C2 A0 is the no-break
  // space, E3 80 80 the ideographic one. Invalid bytes become U+FFFD. If both parts are empty, the
  // two spaces between them remain.
  const Case cases[] = {
      {"FETCH", "Fetch topic t [0]", "librdkafka: FETCH Fetch topic t [0]"},
      {" CONFWARN\t", "  spaced out \n", "librdkafka: CONFWARN spaced out"},
      {"BAD", "a\xff" "b\xE2\x82", "librdkafka: BAD a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xC2\xA0NBSP", "x\xE3\x80\x80", "librdkafka: NBSP x"},
      {"", "", "librdkafka:  "},
  };
  // The recorded line is that of the call to `log_librdkafka`, so the loop has to stay directly
  // below this one.
  const int line = __LINE__ + 1;
  for (const auto& c : cases) log_librdkafka(7, c.facility, c.text);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto json = parse(lines[i]);
    EXPECT_EQ(json["fields"]["message"], cases[i].message);
    EXPECT_EQ(json["target"], "librdkafka");
    EXPECT_EQ(json["fields"]["log.target"], "librdkafka");
    EXPECT_EQ(json["fields"]["log.module_path"], "qavrel::rdkafka::client");
    EXPECT_TRUE(json["fields"]["log.file"].get<std::string>().ends_with("log_test.cc"));
    EXPECT_EQ(json["fields"]["log.line"], line);
  }
}

TEST_F(LogTest, LibrdkafkaDebugLinesFollowTheFilter) {
  detail::set_filter_for_testing(Level::Info);
  CapturedOutput out;
  // 7 maps to Debug and falls below the Info filter, while 6 and 3 map to Info and Error and pass.
  log_librdkafka(7, "FETCH", "dropped");
  log_librdkafka(6, "INFO", "kept");
  log_librdkafka(3, "FAIL", "kept");
  EXPECT_EQ(out.lines().size(), 2u);
}

TEST_F(LogTest, SetUpAtTraceWritesOneLine) {
  CapturedOutput out;
  init_logging_once("trace");
  // Ignored without a word: neither a second line nor a warning may appear.
  init_logging_once("error");
  EXPECT_TRUE(enabled(Level::Trace));  // the first call fixed the filter
  EXPECT_TRUE(record_enabled(Level::Trace));
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto json = parse(lines[0]);
  EXPECT_EQ(json["level"], "TRACE");
  EXPECT_EQ(json["fields"]["message"], "Tracing initialized successfully with level: Level(Trace)");
  EXPECT_EQ(json["target"], "qavrel::kafka::kafka_client_config");
}

TEST_F(LogTest, SetUpAtOtherLevelsWritesNothing) {
  struct Case { const char* level; Level least_written; };
  const Case cases[] = {{"debug", Level::Debug}, {"3", Level::Info}, {"warn", Level::Warn}};
  for (const auto& c : cases) {
    // Without a reset the first case would fix the filter for the later ones.
    detail::reset_for_testing();
    CapturedOutput out;
    init_logging_once(c.level);
    EXPECT_TRUE(enabled(c.least_written)) << c.level;
    // Levels grow with severity, so one less is the next milder level: Warn must pass while Info
    // must not. No case uses Trace, which has no level below it.
    EXPECT_FALSE(enabled(static_cast<Level>(static_cast<int>(c.least_written) - 1))) << c.level;
    EXPECT_TRUE(out.lines().empty()) << c.level;
  }
  detail::reset_for_testing();
  init_logging_once(std::nullopt);
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_FALSE(enabled(Level::Warn));
}

TEST_F(LogTest, ConcurrentFirstCallsSetUpOnce) {
  CapturedOutput out;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Both spellings mean Trace, so whichever thread wins writes the set-up line, and a second
    // line would prove a second set-up.
    threads.emplace_back([i] { init_logging_once(i % 2 ? "trace" : "TRACE"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out.lines().size(), 1u);
}

TEST_F(LogTest, SecondInstallationIsReportedAndKeepsTheFirst) {
  CapturedOutput out;
  init_logging("trace");
  // Unlike `init_logging_once`, a repeated call is reported. The warning gets through because the
  // Trace filter is still in force; the Error filter asked for here would have dropped it.
  init_logging("error");
  EXPECT_TRUE(enabled(Level::Trace));
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto json = parse(lines[1]);
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["fields"]["message"],
            "Tracing initialization failed: a global default trace dispatcher has already been set");
  EXPECT_EQ(json["target"], "qavrel::kafka::kafka_client_config");
}

TEST_F(LogTest, FailedWriteIsDroppedAndReportedOnStandardError) {
  detail::set_filter_for_testing(Level::Error);
  const int fd = ::open("/dev/null", O_RDONLY);  // writing to a read-only descriptor fails
  ASSERT_GE(fd, 0);
  detail::set_output_fd_for_testing(fd);
  ::testing::internal::CaptureStderr();
  // The error output is read directly afterwards, so the failed write has to be reported before
  // `emit` returns.
  emit(Level::Error, "t", "lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  detail::set_output_fd_for_testing(-1);
  ::close(fd);
  EXPECT_NE(err.find("log line could not be written"), std::string::npos) << err;
}

TEST_F(LogTest, LinesOfConcurrentThreadsNeverMix) {
  detail::set_filter_for_testing(Level::Info);
  CapturedOutput out;
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 400;
  // Longer than a pipe's atomic write size, so only the writer's lock keeps lines whole.
  const std::string padding(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // The quotes and the line feed in the message must arrive escaped, or one message would be
        // split into two lines.
        QAVREL_LOG(Level::Info, "qavrel::test", "{} {} \"{}\"\n", t, i, padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesPerThread});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // Declared on its own because ASSERT_NO_THROW runs its statement in an inner block, where a
    // new variable would be lost.
    ordered_json json;
    ASSERT_NO_THROW(json = parse(line)) << line.substr(0, 200);
    int t = -1, i = -1;
    const std::string message = json["fields"]["message"];
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Lines of different threads may alternate freely, but those of one thread have to come as 0,
    // 1, 2 and so on, so each thread has its own counter.
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
    EXPECT_EQ(message, fmt::format("{} {} \"{}\"\n", t, i, padding));
  }
}

TEST_F(LogTest, LateReaderOfAPipeGetsEveryLineWhole) {
  detail::set_filter_for_testing(Level::Info);
  constexpr int kThreads = 6;
  constexpr int kLinesPerThread = 60;  // about 1.3 MB, twenty times what the pipe holds
  for (const bool non_blocking : {true, false}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    ::testing::internal::CaptureStderr();
    {
      SlowPipe pipe(non_blocking);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(write_numbered_lines, t, kLinesPerThread);
      // Long enough for the pipe to fill and the writers to get stuck. It has to stay below the
      // time the log waits for its output, or lines would be dropped and the counts below would
      // fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Has to come before the joins: the writers cannot finish while the full pipe is not being
      // read.
      pipe.start_reading();
      for (auto& th : threads) th.join();
      pipe.finish();

      std::vector<int> next(kThreads, 0);
      const auto lines = whole_lines(pipe.data());
      EXPECT_EQ(lines.size(), size_t{kThreads * kLinesPerThread});
      for (const auto& json : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(json["fields"]["message"].get<std::string>().c_str(), "%d %d", &t, &i), 2);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);
      }
    }
    // Empty means that the log neither gave up waiting nor dropped a line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(LogTest, ReaderThatNeverReadsCostsOneBoundedWait) {
  detail::set_filter_for_testing(Level::Info);
  // Kept short so that the log gives up soon and the test stays quick.
  detail::set_write_wait_for_testing(std::chrono::milliseconds(200));
  constexpr int kLines = 300;
  for (const bool non_blocking : {true, false}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    ::testing::internal::CaptureStderr();
    SlowPipe pipe(non_blocking);
    // Generous: one wait of 200 ms in all, not one per line (which would take a minute), and
    // never a write that blocks for good.
    auto writer = std::async(std::launch::async, [] { write_numbered_lines(0, kLines); });
    if (writer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ::testing::internal::GetCapturedStderr();
      // The future made by `std::async` waits for its task when it is destroyed, so leaving the
      // test without a reader would hang in that destructor.
      pipe.start_reading();  // lets the writer end, so that the test can report
      FAIL() << "the writer hangs";
    }

    const std::string stalled = ::testing::internal::GetCapturedStderr();
    // Exactly one message, although many lines were dropped: the log reports the start of the
    // stall and not each loss.
    EXPECT_EQ(stalled,
              "qavrel: standard output took no log output for 200 ms; log lines are dropped until "
              "it does\n");

    // Once the reader has caught up, the line left unfinished is completed before the next one.
    pipe.drain();
    ::testing::internal::CaptureStderr();
    QAVREL_LOG(Level::Info, "qavrel::test", "after");
    const std::string recovered = ::testing::internal::GetCapturedStderr();
    pipe.finish();

    const auto lines = whole_lines(pipe.data());
    // At least one line from before the stall and the line "after" must be there; fewer than 300
    // in all shows that lines really were dropped.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LT(lines.size(), size_t{kLines});
    EXPECT_EQ(lines.back()["fields"]["message"], "after");
    int previous = -1;
    // Stops before the last line, "after", which contains no numbers to scan.
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(lines[k]["fields"]["message"].get<std::string>().c_str(), "%d %d", &t, &i), 2);
      // Dropped lines leave gaps, so the index only has to grow; a repeated or late line would
      // fail.
      EXPECT_GT(i, previous);
      previous = i;
    }
    // All lines read except "after" are numbered ones that arrived. If 12 lines were read, 11 of
    // the 300 got through and 289 must be reported. The line completed late counts as delivered.
    const size_t dropped = kLines - (lines.size() - 1);
    EXPECT_EQ(recovered, fmt::format("qavrel: standard output takes log output again; {} log lines "
                                     "were dropped\n",
                                     dropped));
  }
}

}  // namespace
}  // namespace qavrel::log
