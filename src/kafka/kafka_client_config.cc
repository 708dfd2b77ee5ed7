/*
 * Maps a KafkaConfiguration onto the settings object that the clients are created from. Entries
 * are written one after another onto a single ClientConfig, so their order is also their
 * precedence.
 */
#include "kafka/kafka_client_config.h"

#include "kafka/configuration_strings.h"

namespace qavrel::kafka {

// An absent level and an unmatched one end at the same return, so "error" and a misspelling both
// give Error.
rdkafka::LogLevel to_library_log_level(const std::optional<std::string>& log_level) {
  if (log_level) {
    if (*log_level == "trace" || *log_level == "debug") return rdkafka::LogLevel::Debug;
    if (*log_level == "info") return rdkafka::LogLevel::Info;
    if (*log_level == "warn") return rdkafka::LogLevel::Warning;
  }
  return rdkafka::LogLevel::Error;
}

rdkafka::ClientConfig build_client_config(const KafkaConfiguration& configuration) {
  rdkafka::ClientConfig client_config(to_library_log_level(configuration.log_level));
  client_config.set_config_entry("bootstrap.servers", configuration.brokers);
  client_config.set_config_entry("client.id", configuration.client_id);
  client_config.set_config_entry("broker.address.family",
                                 configuration.broker_address_family.value_or("v4"));
  if (configuration.security_protocol) {
    client_config.set_config_entry(
        "security.protocol",
        std::string(security_protocol_library_text(*configuration.security_protocol)));
  }
  if (configuration.configuration) {
    // Has to stay after the fixed entries: a map holding "broker.address.family" = "v6" replaces
    // the "v4" written above only because it is written later.
    for (auto& [name, text] : stringify_configuration_map(*configuration.configuration)) {
      client_config.set_config_entry(name, std::move(text));
    }
  }
  return client_config;
}

}  // namespace qavrel::kafka
