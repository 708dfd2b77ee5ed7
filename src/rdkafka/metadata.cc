/*
 * Requests metadata from librdkafka with a blocking call and copies broker details out of the
 * reply. fetch_metadata works on whatever client handle it is given and passes the raw reply to a
 * Metadata, which owns it from then on. ConsumerClient supplies a handle of its own for such a
 * request and keeps the context alive until that handle is gone.
 */
#include "rdkafka/metadata.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstdint>

#include "log/log.h"
#include "util/utf8.h"

namespace qavrel::rdkafka {

namespace {
constexpr const char* kTarget = "qavrel::rdkafka::metadata";

using TopicPtr = std::unique_ptr<rd_kafka_topic_t, Deleter<rd_kafka_topic_destroy>>;
}  // namespace

int timeout_ms_for_librdkafka(std::chrono::milliseconds timeout) {
  // Clamped before the narrowing cast: 3,000,000,000 gives 2,147,483,647, and -1 gives 0.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX));
}

std::vector<BrokerInfo> Metadata::brokers() const {
  std::vector<BrokerInfo> out;
  out.reserve(static_cast<size_t>(raw_->broker_cnt));
  for (int i = 0; i < raw_->broker_cnt; ++i) {
    const rd_kafka_metadata_broker_t& b = raw_->brokers[i];
    // The host is held as a string, so the result outlives this Metadata; a null host becomes
    // empty.
    out.push_back(BrokerInfo{b.id, utf8_lossy(b.host ? b.host : ""), b.port});
  }
  return out;
}

Result<Metadata, KafkaError> fetch_metadata(rd_kafka_t* rk, std::optional<std::string_view> topic,
                                            std::chrono::milliseconds timeout) {
  TopicPtr topic_handle;
  if (topic) {
    // c_str() below would end at the first NUL and name a different, shorter topic.
    if (topic->find('\0') != std::string_view::npos) return Err(KafkaError::nul());
    topic_handle.reset(rd_kafka_topic_new(rk, std::string(*topic).c_str(), nullptr));
    // Read at once, before another librdkafka call on this thread can replace the code.
    if (!topic_handle) return Err(KafkaError::metadata_fetch(rd_kafka_last_error()));
  }
  const int ms = timeout_ms_for_librdkafka(timeout);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Fetching metadata of {} within {} ms",
                 topic ? "one topic" : "all topics", ms);
  const rd_kafka_metadata_t* md = nullptr;
  // Flag 1 with a null topic handle asks for all topics, 0 with a handle for that one.
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, topic ? 0 : 1, topic_handle.get(), &md, ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Metadata fetch failed: {}", code_text(err));
    return Err(KafkaError::metadata_fetch(err));
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Metadata fetched: {} broker(s), {} topic(s)", md->broker_cnt,
                 md->topic_cnt);
  return Metadata(md);
}

Result<std::unique_ptr<ConsumerClient>, KafkaError> ConsumerClient::create(const ClientConfig& config) {
  std::unique_ptr<ConsumerClient> client(new ConsumerClient());
  client->context_ = std::make_unique<ClientContext>();
  // The context must exist first, since the handle is created with its raw pointer.
  client->handle_ = QAVREL_TRY(create_client(RD_KAFKA_CONSUMER, config, 0, client->context_.get()));
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Temporary consumer created: {}",
                 static_cast<const void*>(client->handle_.get()));
  return client;
}

ConsumerClient::~ConsumerClient() {
  if (handle_) {
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Destroying temporary consumer: {}",
                   static_cast<const void*>(handle_.get()));
  }
  handle_.reset();
}

}  // namespace qavrel::rdkafka
