// The process's log: one JSON object per line on standard output.
//
//   {"timestamp":"2025-03-04T05:06:07.123456Z","level":"INFO","fields":{"message":"..."},"target":"..."}
//
// Nothing is written before init_logging_once has run: until then every level is disabled. The
// first call fixes the level filter for the life of the process.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qavrel::log {

// From least to most severe.
enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// "Trace", "Debug", "Info", "Warn", "Error": the debug form is "Level(" + this + ")".
std::string_view level_debug_name(Level level);

// "trace" ... "error" in any ASCII letter case, or a decimal 1 (error) to 5 (trace) made only of
// digits after at most one "+", leading zeros allowed. Anything else, and nothing, is ERROR.
Level parse_log_filter(const std::optional<std::string>& log_level);

namespace detail {
// Numeric value of the least severe level that passes; one above Error while no output is set up.
inline constexpr int kOff = static_cast<int>(Level::Error) + 1;
extern std::atomic<int> g_event_threshold;
// The same for records bridged from the client layer; set when the bridge is installed.
extern std::atomic<int> g_record_threshold;
}  // namespace detail

// The cheap test made before a message is formatted.
inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_event_threshold.load(std::memory_order_relaxed);
}
inline bool record_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_record_threshold.load(std::memory_order_relaxed);
}

// Sets the output up once per process; later calls return at once, a call that arrives while the
// first one runs waits for it. Never fails toward its caller.
void init_logging_once(std::optional<std::string> log_level) noexcept;
// The set-up itself, without the guard: filter, output, bridge, then the TRACE line
// "Tracing initialized successfully with level: Level(...)", or the WARN line
// "Tracing initialization failed: ..." when an output is already installed.
void init_logging(std::optional<std::string> log_level);

// An event of the system's own; its only field is "message".
void emit(Level level, std::string_view target, std::string_view message) noexcept;

// Where a bridged record comes from. A null module_path or file, or a line of 0, is left out of
// the line ("log.module_path", "log.file", "log.line").
struct RecordOrigin {
  std::string_view target;
  const char* module_path = nullptr;
  const char* file = nullptr;
  int line = 0;
};

// A record of the client layer: fields "message", "log.target", "log.module_path", "log.file",
// "log.line"; the line's target is the record's target.
void emit_record(Level level, std::string_view target, std::string_view message,
                 const RecordOrigin& origin) noexcept;

// A log line of librdkafka (syslog level, facility, text), as a record with target "librdkafka":
// levels 0-3 ERROR, 4 WARN, 5-6 INFO, 7 and above DEBUG; the message "librdkafka: " + facility +
// " " + text, both trimmed of white space and made valid UTF-8. The origin is the caller's.
void log_librdkafka(int syslog_level, std::string_view facility, std::string_view text,
                    const char* module_path = "qavrel::rdkafka::client",
                    std::source_location where = std::source_location::current()) noexcept;

// The part of a source path from its last "src/" directory on: file names in log lines do not
// depend on where the repository was checked out.
constexpr const char* repo_relative_path(const char* path) {
  const char* result = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' && (p == path || p[-1] == '/')) {
      result = p;
    }
  }
  return result;
}

// Test hooks: the line writer and the state that init_logging_once fixes for the process.
namespace detail {
std::string format_timestamp(int64_t unix_micros);
std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const RecordOrigin* origin);
// Lines go to `fd` in place of standard output; -1 goes back to standard output. Forgets a line
// left unfinished on the previous descriptor.
void set_output_fd_for_testing(int fd);
// How long a line waits for a full output to take it; a negative wait restores the default.
void set_write_wait_for_testing(std::chrono::milliseconds wait);
// Installs an output with this filter, or none at all for nullopt, bypassing the guard.
void set_filter_for_testing(std::optional<Level> filter);
// Forgets every set-up, as in a fresh process.
void reset_for_testing();
}  // namespace detail

}  // namespace qavrel::log

// Formats and writes an event of the system's own when `level` passes the filter; the arguments
// after `target` are those of fmt::format and are not evaluated otherwise.
#define QAVREL_LOG(level, target, ...)                                                 \
  do {                                                                                 \
    const ::qavrel::log::Level qavrel_log_level_ = (level);                            \
    if (::qavrel::log::enabled(qavrel_log_level_))                                     \
      ::qavrel::log::emit(qavrel_log_level_, (target), ::fmt::format(__VA_ARGS__));    \
  } while (0)

// The same for records of the client layer, which carry their origin: `target` (a string
// literal, also used as the module path), this file and this line.
#define QAVREL_LIB_LOG(level, target, ...)                                                    \
  do {                                                                                        \
    const ::qavrel::log::Level qavrel_log_level_ = (level);                                   \
    if (::qavrel::log::record_enabled(qavrel_log_level_))                                     \
      ::qavrel::log::emit_record(                                                             \
          qavrel_log_level_, (target), ::fmt::format(__VA_ARGS__),                            \
          ::qavrel::log::RecordOrigin{(target), (target),                                     \
                                      ::qavrel::log::repo_relative_path(__FILE__), __LINE__}); \
  } while (0)
