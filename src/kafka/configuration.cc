/*
 * Translates the security protocol between its enum value, its JavaScript name and its librdkafka
 * text, and copies configuration records by value.
 */
#include "kafka/configuration.h"

namespace qavrel::kafka {

std::string_view security_protocol_name(SecurityProtocol protocol) {
  switch (protocol) {
    case SecurityProtocol::Plaintext: return "Plaintext";
    case SecurityProtocol::Ssl: return "Ssl";
    case SecurityProtocol::SaslPlaintext: return "SaslPlaintext";
    case SecurityProtocol::SaslSsl: return "SaslSsl";
  }
  // Only a value outside the enumerators gets here; without this return such a value would run off
  // the end of the function.
  return "Plaintext";
}

std::optional<SecurityProtocol> parse_security_protocol(std::string_view name) {
  // Comparing with security_protocol_name keeps both directions in step, but an enumerator left
  // out of this list would never parse.
  for (auto protocol : {SecurityProtocol::Plaintext, SecurityProtocol::Ssl,
                        SecurityProtocol::SaslPlaintext, SecurityProtocol::SaslSsl}) {
    if (security_protocol_name(protocol) == name) return protocol;
  }
  return std::nullopt;
}

std::string_view security_protocol_library_text(SecurityProtocol protocol) {
  switch (protocol) {
    case SecurityProtocol::Plaintext: return "plaintext";
    case SecurityProtocol::Ssl: return "ssl";
    case SecurityProtocol::SaslPlaintext: return "sasl_plaintext";
    case SecurityProtocol::SaslSsl: return "sasl_ssl";
  }
  return "plaintext";
}

KafkaConfiguration clone_kafka_configuration(const KafkaConfiguration& configuration) {
  return configuration;
}

}  // namespace qavrel::kafka
