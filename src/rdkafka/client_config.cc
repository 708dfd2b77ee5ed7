#include "rdkafka/client_config.h"

#include "rdkafka/sensitive.h"
#include "util/debug_text.h"

namespace qavrel::rdkafka {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Emerg: return "Emerg";
    case LogLevel::Alert: return "Alert";
    case LogLevel::Critical: return "Critical";
    case LogLevel::Error: return "Error";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Notice: return "Notice";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
  }
  // Reached only by a number cast to the enum without a matching enumerator, such as 9.
  return "Error";
}

void ClientConfig::set_config_entry(std::string name, std::string value) {
  conf_map.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::string> ClientConfig::get_config_entry(std::string_view name) const {
  // The map's default comparison accepts only std::string keys, hence the temporary copy.
  const auto it = conf_map.find(std::string(name));
  if (it == conf_map.end()) return std::nullopt;
  return it->second;
}

std::string ClientConfig::debug_text() const {
  return "ClientConfig { conf_map: " + debug_map_text(conf_map, redacted_value) + ", log_level: " +
         std::string(log_level_name(log_level)) + " }";
}

}  // namespace qavrel::rdkafka
