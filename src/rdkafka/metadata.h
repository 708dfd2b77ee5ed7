// Cluster metadata, and the short-lived consumer that topic provisioning asks for it.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rdkafka/client.h"
#include "rdkafka/client_config.h"
#include "rdkafka/handles.h"
#include "rdkafka/kafka_error.h"
#include "util/result.h"

namespace qavrel::rdkafka {

// librdkafka takes a time-out as whole milliseconds in a signed 32-bit integer, where -1 means no
// limit. A time-out is never negative and never without a limit: a negative count is 0 ms, and a
// count beyond the range is its largest value (about 24.8 days), never a wrapped one.
int timeout_ms_for_librdkafka(std::chrono::milliseconds timeout);

struct BrokerInfo {
  int32_t id = 0;
  std::string host;
  int port = 0;
};

// A metadata reply (rd_kafka_metadata), owned; read through the accessors.
class Metadata {
 public:
  explicit Metadata(const rd_kafka_metadata_t* raw) : raw_(raw) {}

  int32_t orig_broker_id() const { return raw_->orig_broker_id; }
  std::vector<BrokerInfo> brokers() const;
  int broker_count() const { return raw_->broker_cnt; }
  const rd_kafka_metadata_t& raw() const { return *raw_; }

 private:
  struct Destroy {
    void operator()(const rd_kafka_metadata_t* md) const noexcept {
      if (md) rd_kafka_metadata_destroy(md);
    }
  };
  std::unique_ptr<const rd_kafka_metadata_t, Destroy> raw_;
};

// Metadata of every topic of the cluster (`topic` empty) or of one topic, from the client `rk`.
// A failure of the request, or a topic handle that cannot be made, is the metadata-fetch error
// with librdkafka's code.
Result<Metadata, KafkaError> fetch_metadata(rd_kafka_t* rk, std::optional<std::string_view> topic,
                                            std::chrono::milliseconds timeout);

// A consumer handle made from a client's own settings with the client layer's default context,
// used for one metadata request and dropped. Nothing polls it. Creating and destroying it may
// block as well: it belongs on the blocking pool.
class ConsumerClient {
 public:
  static Result<std::unique_ptr<ConsumerClient>, KafkaError> create(const ClientConfig& config);
  ~ConsumerClient();

  // Blocks for up to `timeout`.
  Result<Metadata, KafkaError> fetch_cluster_metadata(std::chrono::milliseconds timeout) const {
    return fetch_metadata(handle_.get(), std::nullopt, timeout);
  }

 private:
  ConsumerClient() = default;
  // Declared first: the handle, whose opaque it is, goes before it.
  std::unique_ptr<ClientContext> context_;
  HandlePtr handle_;
};

}  // namespace qavrel::rdkafka
