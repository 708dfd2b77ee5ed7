// librdkafka's statistics, as far as this client models them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qavrel::rdkafka {

struct BrokerStatistics {
  std::string name;
  int32_t nodeid = 0;
  std::string state;
  int64_t outbuf_cnt = 0;
  int64_t outbuf_msg_cnt = 0;
  int64_t waitresp_cnt = 0;
  int64_t tx = 0;
  int64_t tx_bytes = 0;
  int64_t rx = 0;
  int64_t rx_bytes = 0;
  int64_t req_timeouts = 0;
};

struct Statistics {
  std::string name;
  std::string client_id;
  std::string type;
  int64_t ts = 0;
  int64_t time = 0;
  int64_t age = 0;
  int64_t replyq = 0;
  uint64_t msg_cnt = 0;
  uint64_t msg_size = 0;
  uint64_t msg_max = 0;
  uint64_t msg_size_max = 0;
  int64_t tx = 0;
  int64_t tx_bytes = 0;
  int64_t rx = 0;
  int64_t rx_bytes = 0;
  int64_t txmsgs = 0;
  int64_t txmsg_bytes = 0;
  int64_t rxmsgs = 0;
  int64_t rxmsg_bytes = 0;
  std::map<std::string, BrokerStatistics> brokers;
  std::optional<std::string> cgrp_state;

  // Statistics { name: "...", client_id: "...", ..., brokers: {"name": BrokerStatistics { ... }},
  // cgrp_state: None }
  std::string debug_text() const;
};

// Fails with the JSON reader's text: what is wrong and where.
Result<Statistics, std::string> parse_statistics(std::string_view json);

}  // namespace qavrel::rdkafka
