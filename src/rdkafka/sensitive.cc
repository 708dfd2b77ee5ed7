#include "rdkafka/sensitive.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <string>

#include "rdkafka/handles.h"

namespace qavrel::rdkafka {

namespace {

// Entries must be lower case, as they are compared whole with a lowercased name. "ssl.ca.pem" and
// "sasl.username" are caught only here, holding neither substring tested below.
constexpr std::array<std::string_view, 9> kSensitiveNames = {
    "ssl.key.password", "ssl.key.pem",  "ssl_key",       "ssl.key.location",
    "ssl.keystore.password", "ssl.ca.pem", "sasl.username", "sasl.password",
    "sasl.oauthbearer.config",
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

}  // namespace

bool is_sensitive_property(std::string_view name) {
  const std::string lower = lower_ascii(name);
  if (lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos) {
    return true;
  }
  return std::find(kSensitiveNames.begin(), kSensitiveNames.end(), lower) != kSensitiveNames.end();
}

bool looks_secret(std::string_view name) {
  if (is_sensitive_property(name)) return true;
  const std::string lower = lower_ascii(name);
  return lower.find("pass") != std::string::npos || lower.find("key") != std::string::npos;
}

bool is_librdkafka_property(std::string_view name) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) return false;
  // Reading a property back fails for one without a value, so ask librdkafka to set it on a
  // configuration of its own: only a name it does not know is refused as unknown (a client
  // configuration takes topic properties too). The value is empty, so nothing is loaded or read.
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[256];
  return rd_kafka_conf_set(conf.get(), text.c_str(), "", errstr, sizeof errstr) != RD_KAFKA_CONF_UNKNOWN;
}

std::string_view refused_value(std::string_view name, std::string_view value) {
  return looks_secret(name) ? kRedacted : value;
}

std::string_view redacted_value(std::string_view name, std::string_view value) {
  if (is_sensitive_property(name)) return kRedacted;
  return looks_secret(name) && !is_librdkafka_property(name) ? kRedacted : value;
}

}  // namespace qavrel::rdkafka
