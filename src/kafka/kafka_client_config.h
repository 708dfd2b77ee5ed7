// KafkaClientConfig: from a KafkaConfiguration to the settings of the clients it will create.
#pragma once

#include <optional>
#include <string>

#include "kafka/configuration.h"
#include "rdkafka/client_config.h"

namespace qavrel::kafka {

// Exact match, letter case included: "trace" and "debug" 7, "info" 6, "warn" 4; anything else,
// and no level at all, 3. Unlike the process's log filter, "DEBUG" therefore gives 3.
rdkafka::LogLevel to_library_log_level(const std::optional<std::string>& log_level);

// "bootstrap.servers", "client.id", "broker.address.family" ("v4" when not given) and, only when
// given, "security.protocol"; then every entry of the record's configuration map over them, so
// that map can replace any of the four.
rdkafka::ClientConfig build_client_config(const KafkaConfiguration& configuration);

}  // namespace qavrel::kafka
