#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "util/json_string.h"
#include "util/utf8.h"

namespace qavrel::log {

namespace detail {
std::atomic<int> g_event_threshold{kOff};
std::atomic<int> g_record_threshold{kOff};
}  // namespace detail

namespace {

constexpr std::string_view kSetupTarget = "qavrel::kafka::kafka_client_config";

// The installed output and the installed bridge. Only one of each can exist per process; a second
// installation fails as the first-come-first-served slots of a logging library would.
std::atomic<bool> g_subscriber_installed{false};
std::atomic<bool> g_bridge_installed{false};

// logging_once: a guard that can be forgotten by the tests, unlike std::once_flag.
std::mutex g_once_mutex;
std::atomic<bool> g_once_done{false};

std::mutex g_write_mutex;
std::atomic<int> g_output_fd{STDOUT_FILENO};

int64_t now_unix_micros() {
  using namespace std::chrono;
  return floor<microseconds>(system_clock::now()).time_since_epoch().count();
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append_timestamp(std::string& out, int64_t unix_micros) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  const int64_t days = floor_div(unix_micros, kMicrosPerDay);
  const int64_t in_day = unix_micros - days * kMicrosPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const int64_t seconds = in_day / 1'000'000;
  auto it = std::back_inserter(out);
  if (year > 9999) {
    fmt::format_to(it, "+{}", year);
  } else if (year < 0) {
    fmt::format_to(it, "-{:04}", -year);
  } else {
    fmt::format_to(it, "{:04}", year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", month, day, seconds / 3600,
                 seconds / 60 % 60, seconds % 60, in_day % 1'000'000);
}

void report_on_standard_error(const std::string& notice) {
  // Nothing more can be done when standard error fails too.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
}

void report_write_failure(int error) {
  report_on_standard_error("qavrel: a log line could not be written to standard output: " +
                           std::generic_category().message(error) + "\n");
}

// How long a line may wait for a full standard output to take it. Node.js puts a piped standard
// output into non-blocking mode, so a reader that is a little late makes write() fail with
// EAGAIN; the writer then waits for the descriptor to become writable (a blocking descriptor is
// written only when it is writable). The bound rides out a reader that is busy for a few seconds
// (a collector restarting, a paused pipeline) and keeps a reader that never reads from hanging
// the process: after one wait has run out, no line waits again until the descriptor takes data,
// so a dead reader costs the process one wait in all.
constexpr int64_t kDefaultWriteWaitMs = 5'000;
std::atomic<int64_t> g_write_wait_ms{kDefaultWriteWaitMs};

// Guarded by g_write_mutex. `g_unwritten` is the rest of a line that a wait gave up on after its
// first bytes went out: it goes out before anything else, so the output never holds a torn line.
// While `g_stalled` a line gets one attempt without waiting and is dropped if nothing fits.
std::string g_unwritten;
bool g_stalled = false;
uint64_t g_dropped = 0;

struct WriteOutcome {
  size_t written = 0;
  int error = 0;  // 0 when everything went out; EAGAIN when the wait ran out
};

// Waits until `fd` is writable or `deadline` has passed (std::nullopt: only looks). 0 when it is
// writable (or has an error that the next write() reports), EAGAIN when the wait ran out.
int wait_writable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = 0;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return EAGAIN;
      // Rounded up, so that a wait never ends just before its deadline and spins.
      timeout_ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count(), INT32_MAX));
    }
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
    if (ready == 0 && !deadline) return EAGAIN;
  }
}

// Writes `data` to `fd`, waiting for the descriptor to become writable until `deadline`
// (std::nullopt: never wait).
//
// On a non-blocking descriptor write() says when the reader is behind (EAGAIN). A blocking one
// would make write() wait for as long as the reader likes, so it is written in pieces of at most
// the pipe's atomic size, each after poll() has said that the descriptor is writable: a pipe with
// room takes such a piece without blocking.
WriteOutcome write_out(int fd, std::string_view data,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  WriteOutcome outcome;
  const int flags = ::fcntl(fd, F_GETFL);
  const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
  bool may_block = blocking;
  while (outcome.written < data.size()) {
    if (may_block) {
      if (const int error = wait_writable(fd, deadline); error != 0) {
        outcome.error = error;
        return outcome;
      }
    }
    const size_t piece = blocking ? std::min<size_t>(data.size() - outcome.written, PIPE_BUF)
                                  : data.size() - outcome.written;
    const ssize_t n = ::write(fd, data.data() + outcome.written, piece);
    if (n >= 0) {
      outcome.written += static_cast<size_t>(n);
      may_block = blocking;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      outcome.error = errno;
      return outcome;
    }
    if (!deadline) {
      outcome.error = EAGAIN;
      return outcome;
    }
    may_block = true;
  }
  return outcome;
}

// Every line goes out whole, under the lock, so that lines of different threads never mix and a
// line longer than the pipe's atomic size is never torn. A line that cannot be written is dropped.
void write_line(const std::string& line) {
  std::lock_guard lock(g_write_mutex);
  const int fd = g_output_fd.load(std::memory_order_relaxed);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!g_stalled) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(g_write_wait_ms.load(std::memory_order_relaxed));
  }

  const auto stall = [&] {
    if (g_stalled) return;
    g_stalled = true;
    report_on_standard_error(fmt::format(
        "qavrel: standard output took no log output for {} ms; log lines are dropped until it "
        "does\n",
        g_write_wait_ms.load(std::memory_order_relaxed)));
  };

  if (!g_unwritten.empty()) {
    const WriteOutcome rest = write_out(fd, g_unwritten, deadline);
    g_unwritten.erase(0, rest.written);
    if (rest.error == EAGAIN) {
      ++g_dropped;
      stall();
      return;
    }
    if (rest.error != 0) {
      g_unwritten.clear();
      report_write_failure(rest.error);
    }
  }

  const WriteOutcome outcome = write_out(fd, line, deadline);
  if (outcome.error == 0) {
    if (g_stalled) {
      g_stalled = false;
      report_on_standard_error(fmt::format(
          "qavrel: standard output takes log output again; {} log lines were dropped\n",
          std::exchange(g_dropped, 0)));
    }
    return;
  }
  if (outcome.error == EAGAIN) {
    if (outcome.written > 0) {
      g_unwritten.assign(line, outcome.written);
    } else {
      ++g_dropped;
    }
    stall();
    return;
  }
  report_write_failure(outcome.error);
}

void set_thresholds(std::optional<Level> filter) {
  const int threshold = filter ? static_cast<int>(*filter) : detail::kOff;
  detail::g_event_threshold.store(threshold, std::memory_order_relaxed);
  detail::g_record_threshold.store(threshold, std::memory_order_relaxed);
}

bool install_subscriber(Level filter, std::string& failure) {
  if (g_subscriber_installed.exchange(true)) {
    failure = "a global default trace dispatcher has already been set";
    return false;
  }
  detail::g_event_threshold.store(static_cast<int>(filter), std::memory_order_relaxed);
  return true;
}

bool install_bridge(Level filter, std::string& failure) {
  if (g_bridge_installed.exchange(true)) {
    failure = "attempted to set a logger after the logging system was already initialized";
    return false;
  }
  detail::g_record_threshold.store(static_cast<int>(filter), std::memory_order_relaxed);
  return true;
}

Level level_of_syslog(int syslog_level) {
  if (syslog_level <= 3) return Level::Error;
  if (syslog_level == 4) return Level::Warn;
  if (syslog_level <= 6) return Level::Info;
  return Level::Debug;
}

void append_line(std::string& out, int64_t unix_micros, Level level, std::string_view target,
                 std::string_view message, const RecordOrigin* origin) {
  out += "{\"timestamp\":\"";
  append_timestamp(out, unix_micros);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  if (origin) {
    out += ",\"log.target\":";
    append_json_string(out, origin->target);
    if (origin->module_path) {
      out += ",\"log.module_path\":";
      append_json_string(out, origin->module_path);
    }
    if (origin->file) {
      out += ",\"log.file\":";
      append_json_string(out, origin->file);
    }
    if (origin->line != 0) fmt::format_to(std::back_inserter(out), ",\"log.line\":{}", origin->line);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
}

void write_event(Level level, std::string_view target, std::string_view message,
                 const RecordOrigin* origin) noexcept {
  try {
    std::string line;
    line.reserve(128 + message.size());
    append_line(line, now_unix_micros(), level, target, message, origin);
    write_line(line);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the emitter goes on.
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_debug_name(Level level) {
  switch (level) {
    case Level::Trace: return "Trace";
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warn: return "Warn";
    case Level::Error: return "Error";
  }
  return "Error";
}

Level parse_log_filter(const std::optional<std::string>& log_level) {
  if (!log_level || log_level->empty()) return Level::Error;
  std::string_view text = *log_level;

  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t value = 0;
    for (char c : digits) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return Level::Error;  // not a 64-bit number
      value = value * 10 + digit;
    }
    switch (value) {
      case 1: return Level::Error;
      case 2: return Level::Warn;
      case 3: return Level::Info;
      case 4: return Level::Debug;
      case 5: return Level::Trace;
      default: return Level::Error;
    }
  }

  const auto equals_ignoring_case = [&](std::string_view name) {
    if (text.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string lower(level_debug_name(level));
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    if (equals_ignoring_case(lower)) return level;
  }
  return Level::Error;
}

void init_logging(std::optional<std::string> log_level) {
  const Level filter = parse_log_filter(log_level);
  std::string failure;
  if (install_subscriber(filter, failure) && install_bridge(filter, failure)) {
    QAVREL_LOG(Level::Trace, kSetupTarget, "Tracing initialized successfully with level: Level({})",
               level_debug_name(filter));
  } else {
    QAVREL_LOG(Level::Warn, kSetupTarget, "Tracing initialization failed: {}", failure);
  }
}

void init_logging_once(std::optional<std::string> log_level) noexcept {
  if (g_once_done.load(std::memory_order_acquire)) return;
  try {
    std::lock_guard lock(g_once_mutex);
    if (g_once_done.load(std::memory_order_relaxed)) return;
    init_logging(std::move(log_level));
    g_once_done.store(true, std::memory_order_release);
  } catch (...) {
    // The caller goes on without log output.
  }
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level)) return;
  write_event(level, target, message, nullptr);
}

void emit_record(Level level, std::string_view target, std::string_view message,
                 const RecordOrigin& origin) noexcept {
  if (!record_enabled(level)) return;
  write_event(level, target, message, &origin);
}

void log_librdkafka(int syslog_level, std::string_view facility, std::string_view text,
                    const char* module_path, std::source_location where) noexcept {
  const Level level = level_of_syslog(syslog_level);
  // Debug lines of librdkafka are many: nothing is built for a line the filter drops.
  if (!record_enabled(level)) return;
  try {
    const std::string clean_facility = utf8_lossy(facility);
    const std::string clean_text = utf8_lossy(text);
    std::string message = "librdkafka: ";
    message += trim_white_space(clean_facility);
    message += ' ';
    message += trim_white_space(clean_text);
    emit_record(level, "librdkafka", message,
                RecordOrigin{"librdkafka", module_path, repo_relative_path(where.file_name()),
                             static_cast<int>(where.line())});
  } catch (...) {
  }
}

namespace detail {

std::string format_timestamp(int64_t unix_micros) {
  std::string out;
  append_timestamp(out, unix_micros);
  return out;
}

std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const RecordOrigin* origin) {
  std::string out;
  append_line(out, unix_micros, level, target, message, origin);
  return out;
}

void set_output_fd_for_testing(int fd) {
  std::lock_guard lock(g_write_mutex);
  g_output_fd.store(fd < 0 ? STDOUT_FILENO : fd, std::memory_order_relaxed);
  g_unwritten.clear();
  g_stalled = false;
  g_dropped = 0;
}

void set_write_wait_for_testing(std::chrono::milliseconds wait) {
  g_write_wait_ms.store(wait.count() < 0 ? kDefaultWriteWaitMs : wait.count(),
                        std::memory_order_relaxed);
}

void set_filter_for_testing(std::optional<Level> filter) { set_thresholds(filter); }

void reset_for_testing() {
  std::lock_guard lock(g_once_mutex);
  set_thresholds(std::nullopt);
  g_subscriber_installed.store(false);
  g_bridge_installed.store(false);
  g_once_done.store(false);
  g_write_wait_ms.store(kDefaultWriteWaitMs, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace qavrel::log
