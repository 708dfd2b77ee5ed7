#include "kafka/producer/kafka_producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstdlib>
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

// Messages per rd_kafka_produce_batch call.
constexpr size_t kRunLength = 1024;

// More than what librdkafka adds to a message's key and value when it checks them against
// "message.max.bytes" (the length fields of a record).
constexpr size_t kMessageOverheadBound = 64;

// A number property as librdkafka holds it; `fallback` where it cannot be read.
size_t configured_size(rd_kafka_t* rk, const char* name, size_t fallback) {
  char value[32];
  size_t size = sizeof value;
  if (rd_kafka_conf_get(rd_kafka_conf(rk), name, value, &size) != RD_KAFKA_CONF_OK) return fallback;
  const long long parsed = std::strtoll(value, nullptr, 10);
  return parsed > 0 ? static_cast<size_t>(parsed) : fallback;
}

// The most messages a send may have to be handed over on the JavaScript thread (about 0.2 ms).
constexpr size_t kHandOverHere = 1000;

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

}  // namespace

KafkaProducerContext::KafkaProducerContext(std::shared_ptr<DeliveryMap> map, std::chrono::milliseconds queue_timeout,
                                           bool auto_flush)
    : delivery_map_(std::move(map)), queue_timeout_(queue_timeout), auto_flush_(auto_flush) {}

KafkaProducerContext::~KafkaProducerContext() { close(); }

void KafkaProducerContext::on_delivery(const rd_kafka_message_t& message, void* opaque) {
  if (!opaque) return;
  SendBatch::record(opaque, message.partition, message.offset, message.err);
}

void KafkaProducerContext::on_statistics(const rdkafka::Statistics& statistics) {
  QAVREL_LOG(log::Level::Debug, kProducerTarget, "Stats: {}", statistics.debug_text());
}

void KafkaProducerContext::enqueue(SendJob job) {
  job.room_deadline = deadline_after(queue_timeout_);
  bool here = false;
  bool wake = false;
  {
    std::lock_guard lock(shared_->mutex);
    // A small send that finds nothing ahead of it is handed over right here: that spares it the
    // wake-up of the polling thread, a good part of its time, and holds the event loop for a
    // fraction of a millisecond at most. Its order stays: nothing is queued or being handed over.
    here = job.messages.size() <= kHandOverHere && shared_->pending.empty() && !shared_->handing_over &&
           !shared_->closed && client_->polling() && has_room(job);
    if (here) {
      shared_->handing_over = true;
    } else {
      shared_->pending.push_back(std::move(job));
    }
    // Counted (nothing below throws) before the polling thread can take the send, so that the
    // count neither outlives its send nor misses it.
    SendSettler& settler = here ? *job.settler : *shared_->pending.back().settler;
    if (auto_flush_) settler.count_in(waiting_);
    // Woken before the hand-over rather than after it, the flusher is flushing by the time the
    // first requests can go.
    if (here) start_flusher_locked();
    if (!here) {
      wake = std::exchange(shared_->poller_waiting, false);
      // Without its polling thread the client is served by the flusher, which hands over too.
      if (!client_->polling()) start_flusher_locked();
    }
  }
  if (wake) client_->wake();
  if (!here) return;
  try {
    hand_over(job);
  } catch (...) {
    job.settler->settle(Err(BindingError(Status::GenericFailure(), runtime::kPanicText)));
  }
  std::lock_guard lock(shared_->mutex);
  shared_->handing_over = false;
}

std::chrono::nanoseconds KafkaProducerContext::poll_window(std::chrono::nanoseconds window) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->pending.empty() && !shared_->waiting_for_room) return std::chrono::nanoseconds::zero();
    shared_->poller_waiting = true;
  }
  std::lock_guard lock(deadlines_mutex_);
  while (!deadlines_.empty() && deadlines_.front().settler->settled()) deadlines_.pop_front();
  if (!deadlines_.empty()) {
    const auto left = std::max<Clock::duration>(deadlines_.front().deadline - Clock::now(), Clock::duration::zero());
    window = std::min<std::chrono::nanoseconds>(window, left);
  }
  return window;
}

void KafkaProducerContext::after_poll() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->poller_waiting = false;
  }
  expire_deadlines();
  hand_over_pending();
}

void KafkaProducerContext::expire_deadlines() {
  std::vector<Waiting> expired;
  {
    std::lock_guard lock(deadlines_mutex_);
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

void KafkaProducerContext::hand_over_pending() {
  bool first = true;
  for (;;) {
    SendJob job;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->pending.empty() || shared_->closed) {
        // Only what this loop took: the JavaScript thread may be handing a send over itself.
        if (!first) shared_->handing_over = false;
        return;
      }
      if (first && shared_->handing_over) return;  // the JavaScript thread hands one over
      shared_->waiting_for_room = !has_room(shared_->pending.front());
      if (shared_->waiting_for_room) {
        // Reports of the messages librdkafka holds make room; each is followed by another look.
        shared_->handing_over = false;
        return;
      }
      job = std::move(shared_->pending.front());
      shared_->pending.pop_front();
      shared_->handing_over = true;
      start_flusher_locked();
    }
    // Reports that came meanwhile are served between two sends, so that a long queue of sends
    // does not hold them up.
    if (!first) client_->serve_ready();
    first = false;
    try {
      hand_over(job);
    } catch (...) {
      // Unexpected (an allocation that failed): this send fails, the next ones still go.
      job.settler->settle(Err(BindingError(Status::GenericFailure(), runtime::kPanicText)));
    }
  }
}

// Whether librdkafka's queue ("queue.buffering.max.messages") has room for all of a send's
// messages. A send that finds it full of other sends' messages waits for them to be reported
// rather than be refused with "QueueFull", for as long as it would wait for its own reports:
// more sends in flight must not make sends fail. One that could never fit, or that finds
// nothing to wait for, or whose wait is over, is handed over (and refused where librdkafka
// refuses it).
bool KafkaProducerContext::has_room(const SendJob& job) {
  rd_kafka_t* rk = client_->handle();
  if (max_queued_messages_ == 0) max_queued_messages_ = configured_size(rk, "queue.buffering.max.messages", 100000);
  const size_t count = job.messages.size();
  if (count > max_queued_messages_) return true;
  const int queued = rd_kafka_outq_len(rk);
  if (queued <= 0 || static_cast<size_t>(queued) + count <= max_queued_messages_) return true;
  return Clock::now() >= job.room_deadline;
}

rd_kafka_topic_t* KafkaProducerContext::topic_handle(const std::string& topic) {
  if (auto found = topics_.find(topic); found != topics_.end()) return found->second.get();
  if (topics_.size() >= kMaxTopicHandles) topics_.clear();
  rdkafka::TopicPtr made(rd_kafka_topic_new(client_->handle(), topic.c_str(), nullptr));
  if (!made) return nullptr;
  return topics_.emplace(topic, std::move(made)).first->second.get();
}

// Hands one send's messages to librdkafka, in array order, until the first refusal.
//
// Runs of messages without headers go in one rd_kafka_produce_batch call each: it reads the
// clocks and takes the topic's lock once per run instead of once per message. It refuses what
// rd_kafka_producev would refuse, with the same codes: a message too large for
// "message.max.bytes" (the only refusal that depends on the message itself; messages near that
// size go one by one, so that the first refused is the one that is too large), a full queue (it
// then refuses every later message too), a fatal error or an unknown topic (every message alike).
void KafkaProducerContext::hand_over(SendJob& job) {
  SendBatch& batch = *job.batch;
  const std::string& topic = *batch.topic();
  const size_t count = job.messages.size();
  rd_kafka_t* rk = client_->handle();
  // Where no topic handle can be made, each message names the topic and librdkafka says why it
  // refuses it.
  rd_kafka_topic_t* rkt = topic_handle(topic);
  if (max_message_size_ == 0) max_message_size_ = configured_size(rk, "message.max.bytes", 1);
  auto in_run = [&](const MessageProducer& m) {
    const size_t key_len = m.key ? m.key->size : 0;
    return rkt && m.headers.empty() && m.payload.size + key_len + kMessageOverheadBound <= max_message_size_;
  };
  size_t handed = 0;
  rd_kafka_resp_err_t refused = RD_KAFKA_RESP_ERR_NO_ERROR;
  while (handed < count && refused == RD_KAFKA_RESP_ERR_NO_ERROR) {
    size_t end = handed;
    while (end < count && end - handed < kRunLength && in_run(job.messages[end])) ++end;
    if (end > handed) {
      const size_t n = end - handed;
      run_.resize(n);
      for (size_t k = 0; k < n; ++k) {
        const MessageProducer& m = job.messages[handed + k];
        rd_kafka_message_t& out = run_[k];
        out = rd_kafka_message_t{};
        out.payload = const_cast<uint8_t*>(m.payload.data);
        out.len = m.payload.size;
        out.key = m.key ? static_cast<void*>(const_cast<uint8_t*>(m.key->data)) : const_cast<char*>("");
        out.key_len = m.key ? m.key->size : 0;
        out._private = batch.opaque(handed + k);
      }
      const int good = rd_kafka_produce_batch(rkt, RD_KAFKA_PARTITION_UA, 0, run_.data(), static_cast<int>(n));
      if (static_cast<size_t>(good) == n) {
        handed = end;
        continue;
      }
      // The refused messages come last, the first of them is what the call is refused with. Were
      // a later one taken all the same, it is reported like the others, and the refused ones
      // before it count as reported with their refusal.
      size_t first = n;
      std::optional<size_t> last_taken;
      for (size_t k = 0; k < n; ++k) {
        if (run_[k].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          last_taken = k;
        } else if (first == n) {
          first = k;
        }
      }
      refused = run_[first].err;
      const size_t through = last_taken && *last_taken > first ? *last_taken + 1 : first;
      for (size_t k = first; k < through; ++k) {
        if (run_[k].err != RD_KAFKA_RESP_ERR_NO_ERROR) SendBatch::record(run_[k]._private, -1, -1, run_[k].err);
      }
      handed += through;
      break;
    }
    // One message on its own: it has headers, or is near the largest size librdkafka takes.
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
    ++handed;
  }
  // The messages are in librdkafka's hands now; what is left of them here goes.
  job.messages = {};
  // Settled before the hand-over ends: the messages handed over may all be reported already,
  // and the record must not settle the call with their outcomes alone.
  if (refused != RD_KAFKA_RESP_ERR_NO_ERROR) {
    job.settler->settle(Err(kafka_error_to_binding_error(rdkafka::KafkaError::message_production(refused))));
  } else if (!auto_flush_) {
    job.settler->settle(std::vector<DeliveryOutcome>{});
  }
  batch.handed_over(handed);
  if (job.settler->settled()) return;

  // The call waits for its own messages only: the last of their reports settles it. A deadline
  // of no time at all is over already unless they are.
  if (queue_timeout_.count() == 0) {
    if (!batch.complete()) job.settler->settle(flush_timed_out());
    return;
  }
  std::lock_guard lock(deadlines_mutex_);
  deadlines_.push_back(Waiting{std::move(job.batch), std::move(job.settler), deadline_after(queue_timeout_)});
}

// With the shared mutex held.
void KafkaProducerContext::start_flusher_locked() {
  if (shared_->flusher_running || shared_->closed) return;
  const bool serving = !client_->polling();
  if (!serving && waiting_->load(std::memory_order_acquire) == 0) return;
  shared_->flusher_running = true;
  auto shared = shared_;
  auto left = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->flusher_running = false;
    shared->flusher_left.notify_all();
  };
  // The context outlives the flusher: closing waits for it to leave (or for the runtime to
  // drop it unstarted).
  runtime::detail::submit_blocking(
      [shared, this, left] {
        try {
          flush_while_waiting(shared, this);
        } catch (...) {
          left();
        }
      },
      left);
}

// While sends wait for their reports, a flush in progress makes librdkafka send what it holds
// at once instead of lingering, also while a send is still being handed over: the first
// requests of a large send travel while its last messages are handed over, and a small send's
// messages go as soon as they are in. Each flush lasts a moment only, so that the decision to
// leave is taken again soon. Once the polling thread has ended (it failed), this serves the
// client in its place.
void KafkaProducerContext::flush_while_waiting(const std::shared_ptr<Shared>& shared, KafkaProducerContext* context) {
  rdkafka::ThreadedProducer& client = *context->client_;
  for (;;) {
    const bool serving = !client.polling();
    {
      std::lock_guard lock(shared->mutex);
      const bool idle = shared->pending.empty() && context->waiting_->load(std::memory_order_acquire) == 0;
      const bool done = serving ? idle : context->waiting_->load(std::memory_order_acquire) == 0;
      if (shared->closed || done) {
        // Left under the same lock that the decision was taken under: a send that comes right
        // after it starts a flusher of its own.
        shared->flusher_running = false;
        shared->flusher_left.notify_all();
        return;
      }
    }
    if (serving) {
      client.poll(std::chrono::milliseconds(kFlushWindowMs));
      context->after_poll();
    } else if (rd_kafka_outq_len(client.handle()) == 0 ||
               rd_kafka_flush(client.handle(), kFlushWindowMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Nothing outstanding: a send is about to hand its first messages over, or its last report
      // is being served right now. Every flush wakes all of librdkafka's broker threads, so none
      // is started before there is something to send.
      std::this_thread::yield();
    }
  }
}

void KafkaProducerContext::close() {
  std::deque<SendJob> never;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->closed = true;
    shared_->flusher_left.wait(lock, [&] { return !shared_->flusher_running; });
    never.swap(shared_->pending);
  }
  for (auto& job : never) {
    job.batch->handed_over(0);
    job.settler->settle(Err(BindingError(Status::GenericFailure(), "The producer was closed before the messages were handed over")));
  }
  topics_.clear();
}

KafkaProducer::~KafkaProducer() {
  // The polling thread stops first: it hands messages over with the topic handles that closing
  // the context lets go, and those must go before the client.
  if (producer) producer->stop_polling();
  if (context) context->close();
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
  auto context = std::make_shared<KafkaProducerContext>(producer->delivery_map, producer->queue_timeout,
                                                        producer->auto_flush);
  KafkaProducerContext* hooks = context.get();
  auto handle = rdkafka::create_client(RD_KAFKA_PRODUCER, config, kProducerEvents, context.get());
  if (!handle.ok()) return Err(creation_failure("Failed to create producer: " + handle.error().short_form()));
  auto threaded = rdkafka::ThreadedProducer::start(std::move(handle).value(), std::move(context));
  if (!threaded.ok()) return Err(creation_failure(std::move(threaded).error()));
  producer->producer = std::move(threaded).value();
  // From here on the client owns the context, and the state may refer to it.
  producer->context = hooks;
  producer->context->attach(producer->producer.get());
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
    batch->on_complete([settler](const SendBatch& done) { settler->settle(done.shared_from_this()); });
  }
  producer.context->enqueue(SendJob{std::move(batch), std::move(messages), settler});
}

JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer) {
  if (producer.auto_flush) return std::vector<DeliveryOutcome>{};
  if (auto flushed = producer.producer->flush(producer.queue_timeout); !flushed.ok()) {
    return Err(kafka_error_to_binding_error(std::move(flushed).error()));
  }
  return producer.delivery_map->take_all();
}

}  // namespace qavrel::kafka::producer
