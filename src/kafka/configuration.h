// The configuration records that JavaScript passes to KafkaClientConfig, createConsumer and
// createProducer. Reading applies no defaults: an absent field stays absent, and the code that
// uses a record decides what absence means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kafka/json_value.h"

namespace qavrel::kafka {

enum class SecurityProtocol { Plaintext, Ssl, SaslPlaintext, SaslSsl };

// The JavaScript form: "Plaintext", "Ssl", "SaslPlaintext", "SaslSsl".
std::string_view security_protocol_name(SecurityProtocol protocol);
// Exact, letter case included.
std::optional<SecurityProtocol> parse_security_protocol(std::string_view name);
// The "security.protocol" text: "plaintext", "ssl", "sasl_plaintext", "sasl_ssl".
std::string_view security_protocol_library_text(SecurityProtocol protocol);

struct KafkaConfiguration {
  std::string brokers;
  std::string client_id;
  std::optional<SecurityProtocol> security_protocol;
  std::optional<ConfigurationMap> configuration;
  std::optional<std::string> log_level;
  std::optional<std::string> broker_address_family;

  friend bool operator==(const KafkaConfiguration&, const KafkaConfiguration&) = default;
};

struct ConsumerConfiguration {
  std::string group_id;
  std::optional<bool> enable_auto_commit;
  std::optional<ConfigurationMap> configuration;
  // Milliseconds.
  std::optional<int64_t> fetch_metadata_timeout;

  friend bool operator==(const ConsumerConfiguration&, const ConsumerConfiguration&) = default;
};

struct ProducerConfiguration {
  // Milliseconds.
  std::optional<int64_t> queue_timeout;
  std::optional<bool> auto_flush;
  std::optional<ConfigurationMap> configuration;

  friend bool operator==(const ProducerConfiguration&, const ProducerConfiguration&) = default;
};

// A deep copy: the records own all their texts and maps.
KafkaConfiguration clone_kafka_configuration(const KafkaConfiguration& configuration);

}  // namespace qavrel::kafka
