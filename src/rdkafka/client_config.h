// The settings of one librdkafka client: its property texts and its log level.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qavrel::rdkafka {

// librdkafka's syslog-style levels.
enum class LogLevel : int { Emerg = 0, Alert, Critical, Error, Warning, Notice, Info, Debug };

// "Emerg", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug".
std::string_view log_level_name(LogLevel level);

struct ClientConfig {
  // Property name to text. Sorted, so that logged settings come out in a stable order.
  std::map<std::string, std::string> conf_map;
  LogLevel log_level = LogLevel::Error;

  ClientConfig() = default;
  explicit ClientConfig(LogLevel level) : log_level(level) {}

  // Replaces an entry of the same name.
  void set_config_entry(std::string name, std::string value);
  std::optional<std::string> get_config_entry(std::string_view name) const;
  void set_log_level(LogLevel level) { log_level = level; }

  // ClientConfig { conf_map: {"name": "value", ...}, log_level: Error }, with the values of
  // sensitive properties shown as "[redacted]".
  std::string debug_text() const;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

}  // namespace qavrel::rdkafka
