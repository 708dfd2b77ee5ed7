#include "kafka/kafka_client_config.h"

#include <gtest/gtest.h>

#include "rdkafka/client_config.h"

namespace qavrel::kafka {
namespace {

using rdkafka::ClientConfig;
using rdkafka::LogLevel;
using Map = std::map<std::string, std::string>;

KafkaConfiguration minimal() {
  KafkaConfiguration c;
  c.brokers = "127.0.0.1:9092";
  c.client_id = "qavrel-test";
  return c;
}

TEST(ToLibraryLogLevel, MatchesExactly) {
  struct Case { std::optional<std::string> level; LogLevel expected; };
  const Case cases[] = {
      {"trace", LogLevel::Debug}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warn", LogLevel::Warning}, {"error", LogLevel::Error}, {std::nullopt, LogLevel::Error},
      {"", LogLevel::Error},      {"Info", LogLevel::Error},  {"DEBUG", LogLevel::Error},
      {"warning", LogLevel::Error}, {"5", LogLevel::Error},   {" info", LogLevel::Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_library_log_level(c.level), c.expected) << c.level.value_or("<absent>");
  }
}

TEST(SecurityProtocol, NamesAndLibraryTexts) {
  struct Case { SecurityProtocol protocol; const char* name; const char* library; };
  const Case cases[] = {
      {SecurityProtocol::Plaintext, "Plaintext", "plaintext"},
      {SecurityProtocol::Ssl, "Ssl", "ssl"},
      {SecurityProtocol::SaslPlaintext, "SaslPlaintext", "sasl_plaintext"},
      {SecurityProtocol::SaslSsl, "SaslSsl", "sasl_ssl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security_protocol_name(c.protocol), c.name);
    EXPECT_EQ(security_protocol_library_text(c.protocol), c.library);
    EXPECT_EQ(parse_security_protocol(c.name), c.protocol);
    EXPECT_EQ(parse_security_protocol(c.library), std::nullopt) << c.library;
  }
  EXPECT_EQ(parse_security_protocol("SSL"), std::nullopt);
  EXPECT_EQ(parse_security_protocol(""), std::nullopt);
}

TEST(BuildClientConfig, SetsTheFourPropertiesWithDefaults) {
  const ClientConfig config = build_client_config(minimal());
  EXPECT_EQ(config.conf_map, (Map{{"bootstrap.servers", "127.0.0.1:9092"},
                                  {"client.id", "qavrel-test"},
                                  {"broker.address.family", "v4"}}));
  // No protocol given: librdkafka's own default applies.
  EXPECT_EQ(config.get_config_entry("security.protocol"), std::nullopt);
  EXPECT_EQ(config.log_level, LogLevel::Error);
}

TEST(BuildClientConfig, UsesEveryGivenField) {
  KafkaConfiguration c = minimal();
  c.security_protocol = SecurityProtocol::SaslSsl;
  c.broker_address_family = "any";
  c.log_level = "info";
  c.configuration = ConfigurationMap{{"linger.ms", JsonValue::from_uint64(5)},
                                     {"queue.buffering.max.kbytes", JsonValue::from_double(5000000000.0)}};
  const ClientConfig config = build_client_config(c);
  EXPECT_EQ(config.conf_map, (Map{{"bootstrap.servers", "127.0.0.1:9092"},
                                  {"client.id", "qavrel-test"},
                                  {"broker.address.family", "any"},
                                  {"security.protocol", "sasl_ssl"},
                                  {"linger.ms", "5"},
                                  {"queue.buffering.max.kbytes", "5000000000.0"}}));
  EXPECT_EQ(config.log_level, LogLevel::Info);
}

TEST(BuildClientConfig, ConfigurationMapReplacesTheRecordsProperties) {
  KafkaConfiguration c = minimal();
  c.security_protocol = SecurityProtocol::Plaintext;
  c.broker_address_family = "v6";
  c.configuration = ConfigurationMap{{"bootstrap.servers", JsonValue("127.0.0.1:19092")},
                                     {"client.id", JsonValue("other")},
                                     {"security.protocol", JsonValue("SSL")},
                                     {"broker.address.family", JsonValue("any")}};
  const ClientConfig config = build_client_config(c);
  EXPECT_EQ(config.conf_map, (Map{{"bootstrap.servers", "127.0.0.1:19092"},
                                  {"client.id", "other"},
                                  {"security.protocol", "SSL"},
                                  {"broker.address.family", "any"}}));
  // The record itself is untouched.
  EXPECT_EQ(c.brokers, "127.0.0.1:9092");
  EXPECT_EQ(c.configuration->at("client.id"), JsonValue("other"));
}

TEST(ClientConfig, SetReplacesAndCopiesAreIndependent) {
  ClientConfig config(LogLevel::Warning);
  config.set_config_entry("acks", "1");
  config.set_config_entry("acks", "all");
  EXPECT_EQ(config.get_config_entry("acks"), "all");
  EXPECT_EQ(config.conf_map.size(), 1u);

  ClientConfig copy = config;
  copy.set_config_entry("acks", "0");
  copy.set_log_level(LogLevel::Debug);
  EXPECT_EQ(config.get_config_entry("acks"), "all");
  EXPECT_EQ(config.log_level, LogLevel::Warning);
  EXPECT_EQ(copy.log_level, LogLevel::Debug);
}

TEST(ClientConfig, DebugTextQuotesAndRedacts) {
  ClientConfig config(LogLevel::Error);
  config.set_config_entry("bootstrap.servers", "127.0.0.1:9092");
  config.set_config_entry("sasl.password", "hunter2");
  config.set_config_entry("ssl.key.pem", "-----BEGIN PRIVATE KEY-----");
  config.set_config_entry("my.secret.thing", "shh");
  config.set_config_entry("we\"ird\\name", "va\"lue\\");
  EXPECT_EQ(config.debug_text(),
            "ClientConfig { conf_map: {"
            "\"bootstrap.servers\": \"127.0.0.1:9092\", "
            "\"my.secret.thing\": \"[redacted]\", "
            "\"sasl.password\": \"[redacted]\", "
            "\"ssl.key.pem\": \"[redacted]\", "
            "\"we\\\"ird\\\\name\": \"va\\\"lue\\\\\""
            "}, log_level: Error }");
  // The value for librdkafka is never masked.
  EXPECT_EQ(config.get_config_entry("sasl.password"), "hunter2");
}

TEST(ClientConfig, DebugTextNamesEveryLevel) {
  const char* names[] = {"Emerg", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};
  for (int level = 0; level <= 7; ++level) {
    EXPECT_EQ(ClientConfig(static_cast<LogLevel>(level)).debug_text(),
              std::string("ClientConfig { conf_map: {}, log_level: ") + names[level] + " }");
  }
}

}  // namespace
}  // namespace qavrel::kafka
