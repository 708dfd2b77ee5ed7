#include "kafka/producer/kafka_producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <thread>

#include "kafka/configuration_strings.h"
#include "kafka/errors.h"
#include "kafka/producer/message_id.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace qavrel::kafka::producer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

namespace {

constexpr int kProducerEvents =
    RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR | RD_KAFKA_EVENT_STATS | RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH;

// Topic handles a producer keeps; one that sends to ever new topics starts over past this.
constexpr size_t kMaxTopicHandles = 256;

// How long each flush of the flusher lasts: the time a send that starts meanwhile may see its
// messages sent in smaller requests than "linger.ms" would gather.
constexpr int kFlushWindowMs = 1;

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

JsResult<std::vector<DeliveryOutcome>> flush_timed_out() {
  return Err(kafka_error_to_binding_error(rdkafka::KafkaError::flush(RD_KAFKA_RESP_ERR__TIMED_OUT)));
}

// The topic handle of `topic`, made on first use; null where librdkafka cannot make one (each
// message then names the topic, and librdkafka says why it refuses it).
rd_kafka_topic_t* topic_handle(KafkaProducer& producer, const std::string& topic) {
  if (auto found = producer.topics.find(topic); found != producer.topics.end()) return found->second.get();
  if (producer.topics.size() >= kMaxTopicHandles) producer.topics.clear();
  rdkafka::TopicPtr made(rd_kafka_topic_new(producer.producer->handle(), topic.c_str(), nullptr));
  if (!made) return nullptr;
  return producer.topics.emplace(topic, std::move(made)).first->second.get();
}

void start_flusher_locked(const ProducerHandle& producer);

// Hands one send's messages to librdkafka, in array order, until the first refusal.
void hand_over(KafkaProducer& producer, SendJob& job) {
  SendBatch& batch = *job.batch;
  const std::string& topic = *batch.topic();
  const size_t count = job.messages.size();
  rd_kafka_t* rk = producer.producer->handle();
  rd_kafka_topic_t* rkt = topic_handle(producer, topic);
  size_t handed = 0;
  rd_kafka_resp_err_t refused = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (; handed < count; ++handed) {
    const MessageProducer& m = job.messages[handed];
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
    rd_kafka_resp_err_t err =
        produce_one(rk, rkt, topic.c_str(), payload, m.payload.size, key, key_len, batch.opaque(handed), headers.get());
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      refused = err;
      break;
    }
    headers.release();  // librdkafka owns the list now
  }
  // Settled before the hand-over ends: the messages handed over may all be reported already,
  // and the record must not settle the call with their outcomes alone.
  if (refused != RD_KAFKA_RESP_ERR_NO_ERROR) {
    job.settler->settle(Err(kafka_error_to_binding_error(rdkafka::KafkaError::message_production(refused))));
  } else if (!producer.auto_flush) {
    job.settler->settle(std::vector<DeliveryOutcome>{});
  }
  batch.handed_over(handed);
  if (job.settler->settled()) return;

  // The call waits for its own messages only: the last of their reports settles it. A deadline
  // of no time at all is over already unless they are.
  if (producer.queue_timeout.count() == 0) {
    if (!batch.complete()) job.settler->settle(flush_timed_out());
    return;
  }
  if (producer.context->keep_deadline(job.batch, job.settler, deadline_after(producer.queue_timeout))) {
    producer.producer->wake();
  }
}

// The drain task: hands over the queued sends one after the other until the queue is empty.
void drain(const ProducerHandle& producer) {
  for (;;) {
    SendJob job;
    {
      std::lock_guard lock(producer->hand_over_mutex);
      if (producer->pending.empty()) {
        producer->draining = false;
        start_flusher_locked(producer);
        break;
      }
      job = std::move(producer->pending.front());
      producer->pending.pop_front();
    }
    try {
      hand_over(*producer, job);
    } catch (...) {
      // Unexpected (an allocation that failed): this send fails, the next ones still go.
      job.settler->settle(Err(BindingError(Status::GenericFailure(), runtime::kPanicText)));
    }
  }
}

// While sends wait for their reports and none is being handed over, nothing can join the
// messages that librdkafka holds: a flush in progress makes it send them now instead of
// lingering. Each flush lasts a moment only, so that a send that starts meanwhile soon has its
// messages gathered into full requests again.
void flush_while_waiting(const ProducerHandle& producer) {
  rdkafka::ThreadedProducer& client = *producer->producer;
  for (;;) {
    {
      std::lock_guard lock(producer->hand_over_mutex);
      if (producer->draining || producer->waiting->load(std::memory_order_acquire) == 0) {
        producer->flusher_running = false;
        return;
      }
    }
    if (!client.polling()) {
      // With the polling thread gone, the reports and deadlines are served here.
      client.poll(std::chrono::milliseconds(kFlushWindowMs));
      producer->context->after_poll();
    } else if (rd_kafka_flush(client.handle(), kFlushWindowMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Nothing outstanding: the last report is being served right now.
      std::this_thread::yield();
    }
  }
}

// With the hand-over mutex held.
void start_flusher_locked(const ProducerHandle& producer) {
  if (producer->flusher_running || producer->draining || producer->waiting->load(std::memory_order_acquire) == 0) {
    return;
  }
  producer->flusher_running = true;
  runtime::spawn_blocking([producer] { flush_while_waiting(producer); }, nullptr);
}

}  // namespace

void KafkaProducerContext::on_delivery(const rd_kafka_message_t& message, void* opaque) {
  if (!opaque) return;
  SendBatch::record(opaque, message.partition, message.offset, message.err);
}

void KafkaProducerContext::on_statistics(const rdkafka::Statistics& statistics) {
  QAVREL_LOG(log::Level::Debug, kProducerTarget, "Stats: {}", statistics.debug_text());
}

bool KafkaProducerContext::keep_deadline(std::shared_ptr<SendBatch> batch, std::shared_ptr<SendSettler> settler,
                                         Clock::time_point deadline) {
  std::lock_guard lock(deadlines_mutex_);
  deadlines_.push_back(Waiting{std::move(batch), std::move(settler), deadline});
  return deadline < poller_wakes_;
}

std::chrono::nanoseconds KafkaProducerContext::poll_window(std::chrono::nanoseconds window) {
  const auto now = Clock::now();
  std::lock_guard lock(deadlines_mutex_);
  while (!deadlines_.empty() && deadlines_.front().settler->settled()) deadlines_.pop_front();
  if (!deadlines_.empty()) {
    window = std::min<std::chrono::nanoseconds>(window, std::max(deadlines_.front().deadline - now, Clock::duration::zero()));
  }
  poller_wakes_ = now + window;
  return window;
}

void KafkaProducerContext::after_poll() {
  std::vector<Waiting> expired;
  {
    std::lock_guard lock(deadlines_mutex_);
    poller_wakes_ = Clock::time_point::max();
    if (deadlines_.empty()) return;
    const auto now = Clock::now();
    while (!deadlines_.empty()) {
      Waiting& front = deadlines_.front();
      if (front.settler->settled()) {
        deadlines_.pop_front();
      } else if (front.deadline <= now) {
        expired.push_back(std::move(front));
        deadlines_.pop_front();
      } else {
        break;
      }
    }
  }
  // Outside the lock: settling hands the result to JavaScript.
  for (auto& w : expired) {
    if (!w.batch->complete()) w.settler->settle(flush_timed_out());
  }
}

KafkaProducer::~KafkaProducer() {
  topics.clear();
  // The map lives on through the context until the client is gone.
  delivery_map.reset();
  producer.reset();
}

ProducerHandle share_producer(std::unique_ptr<KafkaProducer> producer) {
  return ProducerHandle(producer.release(), [](KafkaProducer* p) {
    if (!runtime::on_worker_thread() || !runtime::try_spawn_blocking([p] { delete p; })) delete p;
  });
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
  producer->context = context.get();
  auto handle = rdkafka::create_client(RD_KAFKA_PRODUCER, config, kProducerEvents, context.get());
  if (!handle.ok()) return Err(creation_failure("Failed to create producer: " + handle.error().short_form()));
  auto threaded = rdkafka::ThreadedProducer::start(std::move(handle).value(), std::move(context));
  if (!threaded.ok()) return Err(creation_failure(std::move(threaded).error()));
  producer->producer = std::move(threaded).value();
  producer->message_id_prefix = make_message_id_prefix();
  producer->message_counter = std::make_shared<std::atomic<uint64_t>>(1);
  return producer;
}

void send_messages(const ProducerHandle& producer, const std::string& topic, std::vector<MessageProducer> messages,
                   ByteArena bytes, const std::shared_ptr<SendSettler>& settler) {
  // Every identity of the call is taken before the first hand-over.
  const size_t count = messages.size();
  if (count) producer->message_counter->fetch_add(count, std::memory_order_relaxed);
  if (count == 0) return settler->settle(std::vector<DeliveryOutcome>{});
  if (topic.find('\0') != std::string::npos) {
    return settler->settle(Err(BindingError(Status::GenericFailure(), "Topic name contains a NUL character")));
  }

  // The record owns the messages' bytes from here on; librdkafka reads them from there, without
  // a copy of its own, until their reports are served.
  auto batch = producer->delivery_map->open(std::make_shared<const std::string>(topic), count, std::move(bytes),
                                            !producer->auto_flush);
  if (producer->auto_flush) {
    batch->on_complete([settler](const SendBatch& done) { settler->settle(done.outcomes()); });
  }
  std::lock_guard lock(producer->hand_over_mutex);
  producer->pending.push_back(SendJob{std::move(batch), std::move(messages), settler});
  // Counted once queued (nothing below throws), so that the count never outlives its send.
  if (producer->auto_flush) settler->count_in(producer->waiting);
  if (producer->draining) return;
  producer->draining = true;
  // The task's handle keeps the producer until the queue is drained.
  runtime::spawn([producer] { drain(producer); }, nullptr);
}

JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer) {
  if (producer.auto_flush) return std::vector<DeliveryOutcome>{};
  if (auto flushed = producer.producer->flush(producer.queue_timeout); !flushed.ok()) {
    return Err(kafka_error_to_binding_error(std::move(flushed).error()));
  }
  return producer.delivery_map->take_all();
}

}  // namespace qavrel::kafka::producer
