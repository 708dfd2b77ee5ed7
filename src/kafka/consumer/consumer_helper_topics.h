// The provisioning step of subscribe: creates topics that may be missing.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kafka/errors.h"
#include "rdkafka/client_config.h"
#include "util/result.h"

namespace qavrel::kafka::consumer {

// One provisioning run with an admin client of its own, released before it returns. A failure of
// the run after the admin client exists is "Fail to create topic: " and the failure's chained text.
asio::awaitable<Result<Unit, ChainedError>> create_topics_if_missing(std::vector<std::string> names,
                                                                     const rdkafka::ClientConfig& client_config,
                                                                     std::chrono::milliseconds fetch_metadata_timeout,
                                                                     std::optional<int32_t> num_partitions,
                                                                     std::optional<int32_t> replicas);

}  // namespace qavrel::kafka::consumer
