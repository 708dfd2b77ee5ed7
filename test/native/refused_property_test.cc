/*
 * Pins down when a refused configuration value is hidden from error text. The property name alone
 * decides: the first test checks that rule name by name, and the second follows it into the text
 * KafkaError builds.
 */
#include <gtest/gtest.h>

#include <string>

#include "rdkafka/kafka_error.h"
#include "rdkafka/sensitive.h"

namespace qavrel {
namespace {

using rdkafka::KafkaError;

TEST(RefusedProperty, NamesThatLookSecret) {
  struct Case { const char* name; bool secret; };
  // Case is ignored and a match may sit anywhere in the name, as in "my.API_KEY". The near misses
  // matter too: "sasl.username" is hidden but "sasl.user" is shown, so matching on "user" would
  // fail here.
  const Case cases[] = {
      {"sasl.passwd", true},  {"SASL.PASSWD", true}, {"my.API_KEY", true},  {"ssl.key", true},
      {"sasl.passwrd", true}, {"sasl.pass", true},   {"PASSPHRASE", true},
      {"Keystore", true},     {"x.Secret.y", true},  {"app.PassWord", true}, {"sasl.username", true},
      {"ssl.ca.pem", true},   {"linger.ms", false},  {"sasl.user", false},  {"client.id", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rdkafka::looks_secret(c.name), c.secret) << c.name;
    // Must agree with looks_secret on each name: "ssl.key" gives the marker, "linger.ms" gives the
    // value back unchanged.
    EXPECT_EQ(rdkafka::refused_value(c.name, "S3CRET"), c.secret ? "[redacted]" : "S3CRET") << c.name;
  }
  // Logged settings keep the narrower rule: only refusals widen it.
  EXPECT_FALSE(rdkafka::is_sensitive_property("my.API_KEY"));
}

TEST(RefusedProperty, ErrorTextHidesTheValueEverywhere) {
  const auto unknown = KafkaError::client_configuration(
      "No such configuration property: \"sasl.passwd\"", "sasl.passwd", "S3CRET");
  // The text is a fixed prefix, the message, the name and then the value, so the value needs
  // hiding even when the message never quotes it.
  EXPECT_EQ(unknown.short_form(),
            "Client config error: No such configuration property: \"sasl.passwd\" sasl.passwd [redacted]");
  // librdkafka's own message may quote the value.
  const auto quoted = KafkaError::client_configuration(
      "Invalid value \"S3CRET\" for configuration property \"x.key\" (not \"S3CRET\")", "x.key", "S3CRET");
  // Both quoted occurrences are replaced, not just the first, while the property name stays
  // readable.
  EXPECT_EQ(quoted.short_form(),
            "Client config error: Invalid value \"[redacted]\" for configuration property \"x.key\" "
            "(not \"[redacted]\") x.key [redacted]");
  // An empty value leaves the message alone.
  EXPECT_EQ(KafkaError::client_configuration("Configuration property \"\" m", "api_key", "").short_form(),
            "Client config error: Configuration property \"\" m api_key [redacted]");
  // Other values are shown, in the message and after the name.
  EXPECT_EQ(KafkaError::client_configuration("Invalid value \"lz5\" for configuration property \"compression.codec\"",
                                             "compression.codec", "lz5")
                .short_form(),
            "Client config error: Invalid value \"lz5\" for configuration property \"compression.codec\" "
            "compression.codec lz5");
}

}  // namespace
}  // namespace qavrel
