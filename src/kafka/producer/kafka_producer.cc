#include "kafka/producer/kafka_producer.h"

#include "kafka/producer/message_id.h"

#include <librdkafka/rdkafka.h>


#include "kafka/configuration_strings.h"
#include "kafka/errors.h"
#include "log/log.h"

namespace qavrel::kafka::producer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

namespace {



constexpr int kProducerEvents =
    RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR | RD_KAFKA_EVENT_STATS | RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH;

// A very large time-out means "wait as long as it takes": the deadline saturates.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

// One message to librdkafka, which from here on reads the payload from where it is (no copy
// flag). The key is always copied by librdkafka.
rd_kafka_resp_err_t produce_one(rd_kafka_t* rk, rd_kafka_topic_t* rkt, const char* topic, void* payload, size_t size,
                                const void* key, size_t key_len, void* opaque, rd_kafka_headers_t* headers) {
  if (rkt && headers) {
    return rd_kafka_producev(rk, RD_KAFKA_V_RKT(rkt), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA), RD_KAFKA_V_MSGFLAGS(0),
                             RD_KAFKA_V_VALUE(payload, size), RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_OPAQUE(opaque),
                             RD_KAFKA_V_TIMESTAMP(0), RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_END);
  }
  if (rkt) {
    return rd_kafka_producev(rk, RD_KAFKA_V_RKT(rkt), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA), RD_KAFKA_V_MSGFLAGS(0),
                             RD_KAFKA_V_VALUE(payload, size), RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_OPAQUE(opaque),
                             RD_KAFKA_V_TIMESTAMP(0), RD_KAFKA_V_END);
  }
  if (headers) {
    return rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
                             RD_KAFKA_V_MSGFLAGS(0), RD_KAFKA_V_VALUE(payload, size), RD_KAFKA_V_KEY(key, key_len),
                             RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_TIMESTAMP(0), RD_KAFKA_V_HEADERS(headers),
                             RD_KAFKA_V_END);
  }
  return rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
                           RD_KAFKA_V_MSGFLAGS(0), RD_KAFKA_V_VALUE(payload, size), RD_KAFKA_V_KEY(key, key_len),
                           RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_TIMESTAMP(0), RD_KAFKA_V_END);
}

BindingError creation_failure(std::string inner) {
  return BindingError(Status::GenericFailure(), "GenericFailure, " + inner);
}

}  // namespace

void KafkaProducerContext::on_delivery(const rd_kafka_message_t& message, void* opaque) {
  if (!opaque) return;
  SendBatch::record(opaque, message.partition, message.offset, message.err);
}

void KafkaProducerContext::on_statistics(const rdkafka::Statistics& statistics) {
  QAVREL_LOG(log::Level::Debug, kProducerTarget, "Stats: {}", statistics.debug_text());
}

KafkaProducer::~KafkaProducer() {
  // The map lives on through the context until the client is gone.
  delivery_map.reset();
  producer.reset();
}


JsResult<std::unique_ptr<KafkaProducer>> create_kafka_producer(const rdkafka::ClientConfig& client_config,
                                                               std::optional<int64_t> queue_timeout,
                                                               std::optional<bool> auto_flush,
                                                               std::optional<ConfigurationMap> configuration) {
  rdkafka::ClientConfig config = client_config;
  if (configuration) {
    for (auto& [name, value] : stringify_configuration_map(std::move(*configuration))) {
      config.set_config_entry(name, value);
    }
  }
  if (queue_timeout && *queue_timeout < 0) {
    return Err(creation_failure("out of range integral type conversion attempted"));
  }
  auto producer = std::make_unique<KafkaProducer>();
  producer->queue_timeout = std::chrono::milliseconds(queue_timeout.value_or(5000));
  producer->auto_flush = auto_flush.value_or(true);
  if (!producer->auto_flush) {
    QAVREL_LOG(log::Level::Info, kProducerTarget, "Auto flush is disabled. You must call flush() manually.");
  }
  producer->delivery_map = std::make_shared<DeliveryMap>();
  auto context = std::make_shared<KafkaProducerContext>(producer->delivery_map);
  auto handle = rdkafka::create_client(RD_KAFKA_PRODUCER, config, kProducerEvents, context.get());
  if (!handle.ok()) return Err(creation_failure("Failed to create producer: " + handle.error().short_form()));
  auto threaded = rdkafka::ThreadedProducer::start(std::move(handle).value(), std::move(context));
  if (!threaded.ok()) return Err(creation_failure(std::move(threaded).error()));
  producer->producer = std::move(threaded).value();
  producer->message_id_prefix = make_message_id_prefix();
  producer->message_counter = std::make_shared<std::atomic<uint64_t>>(1);
  return producer;
}

void send_messages(KafkaProducer& producer, const std::string& topic, std::vector<MessageProducer> messages,
                   ByteArena bytes, const std::shared_ptr<SendSettler>& settler) {
  // Every identity of the call is taken before the first hand-over.
  const size_t count = messages.size();
  if (count) producer.message_counter->fetch_add(count, std::memory_order_relaxed);
  if (count == 0) return settler->settle(std::vector<DeliveryOutcome>{});
  if (topic.find('\0') != std::string::npos) {
    return settler->settle(Err(BindingError(Status::GenericFailure(), "Topic name contains a NUL character")));
  }

  // The record owns the messages' bytes from here on; librdkafka reads them from there, without
  // a copy of its own, until their reports are served.
  auto batch = producer.delivery_map->open(std::make_shared<const std::string>(topic), count, std::move(bytes),
                                           !producer.auto_flush);
  if (producer.auto_flush) {
    batch->on_complete([settler](const SendBatch& done) { settler->settle(done.outcomes()); });
  }
  rd_kafka_t* rk = producer.producer->handle();
  producer.handing_over.fetch_add(1, std::memory_order_acq_rel);
  // One topic handle for the call spares librdkafka a lookup of the name per message. Where it
  // cannot be made, each message names the topic and librdkafka says why it refuses it.
  std::unique_ptr<rd_kafka_topic_t, void (*)(rd_kafka_topic_t*)> rkt(rd_kafka_topic_new(rk, topic.c_str(), nullptr),
                                                                    rd_kafka_topic_destroy);
  size_t handed = 0;
  rd_kafka_resp_err_t refused = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (; handed < count; ++handed) {
    const MessageProducer& m = messages[handed];
    // An empty header list and none at all put the same bytes on the wire; a list is made only
    // for a message that has headers.
    rdkafka::HeadersPtr headers;
    if (!m.headers.empty()) {
      headers.reset(rd_kafka_headers_new(m.headers.size()));
      for (const auto& h : m.headers) {
        rd_kafka_header_add(headers.get(), reinterpret_cast<const char*>(h.name.data),
                            static_cast<ssize_t>(h.name.size), h.value.data, static_cast<ssize_t>(h.value.size));
      }
    }
    const void* key = m.key ? m.key->data : reinterpret_cast<const void*>("");
    size_t key_len = m.key ? m.key->size : 0;
    void* payload = const_cast<uint8_t*>(m.payload.data);
    void* opaque = batch->opaque(handed);
    rd_kafka_resp_err_t err =
        produce_one(rk, rkt.get(), topic.c_str(), payload, m.payload.size, key, key_len, opaque, headers.get());
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      refused = err;
      break;
    }
    headers.release();  // librdkafka owns the list now
  }
  producer.handing_over.fetch_sub(1, std::memory_order_acq_rel);
  // Settled before the hand-over ends: the messages handed over may all be reported already,
  // and the record must not settle the call with their outcomes alone.
  if (refused != RD_KAFKA_RESP_ERR_NO_ERROR) {
    settler->settle(Err(kafka_error_to_binding_error(rdkafka::KafkaError::message_production(refused))));
  } else if (!producer.auto_flush) {
    settler->settle(std::vector<DeliveryOutcome>{});
  }
  batch->handed_over(handed);
  if (settler->settled()) return;

  // The call waits for its own messages only: the last of their reports settles it. Meanwhile
  // this thread keeps the deadline.
  const auto deadline = deadline_after(producer.queue_timeout);
  rdkafka::ThreadedProducer& client = *producer.producer;
  bool done = batch->wait_until(deadline, [&](std::chrono::steady_clock::duration window) {
    // With the polling thread gone, the reports are served here.
    if (!client.polling()) {
      client.poll(window);
      return true;
    }
    // While no other send is handing messages over, nothing can join the queued ones: a flush
    // in progress makes librdkafka send them now instead of lingering. Each lasts a millisecond
    // at most, so that a done call frees this thread at once.
    if (producer.handing_over.load(std::memory_order_acquire) == 0) {
      rd_kafka_flush(rk, 1);
      return true;
    }
    return false;
  });
  if (!done) settler->settle(Err(kafka_error_to_binding_error(rdkafka::KafkaError::flush(RD_KAFKA_RESP_ERR__TIMED_OUT))));
}

JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer) {
  if (producer.auto_flush) return std::vector<DeliveryOutcome>{};
  if (auto flushed = producer.producer->flush(producer.queue_timeout); !flushed.ok()) {
    return Err(kafka_error_to_binding_error(std::move(flushed).error()));
  }
  return producer.delivery_map->take_all();
}

}  // namespace qavrel::kafka::producer
