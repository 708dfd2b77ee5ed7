#include "kafka/consumer/kafka_consumer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kafka/classes.h"
#include "kafka/consumer/receive.h"
#include "kafka/errors.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/registry.h"
#include "rdkafka/partition_list.h"
#include "runtime/asio_runtime.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using runtime::Clock;

KafkaConsumer::KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                             std::chrono::milliseconds fetch_metadata_timeout,
                             std::shared_ptr<rdkafka::StreamingConsumer> consumer)
    : KafkaConsumer(std::move(client_config), std::move(config), fetch_metadata_timeout, std::move(consumer),
                    DisconnectSignal::create(), DisconnectSignal::create()) {}

KafkaConsumer::KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                             std::chrono::milliseconds fetch_metadata_timeout,
                             std::shared_ptr<rdkafka::StreamingConsumer> consumer,
                             std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> disconnect,
                             std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> events_end)
    : client_config(std::move(client_config)),
      config(std::move(config)),
      fetch_metadata_timeout(fetch_metadata_timeout),
      consumer(std::move(consumer)),
      disconnect_sender(std::make_shared<DisconnectSignal::Sender>(std::move(disconnect.first))),
      disconnect_receiver(std::move(disconnect.second)),
      events_end_sender(std::make_shared<DisconnectSignal::Sender>(std::move(events_end.first))),
      events_end_receiver(std::move(events_end.second)) {}

KafkaConsumer::~KafkaConsumer() {
  client_config = {};
  config = {};
  consumer.reset();
  // The disconnect signal's ends go with the members, the receiver first.
}

JsResult<KafkaConsumer*> unwrap_kafka_consumer(napi_env env, napi_value this_arg) {
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaConsumerType, "Failed to unwrap exclusive reference of `KafkaConsumer` type from napi value"));
  return static_cast<KafkaConsumer*>(native);
}

// ---- Receiving ---------------------------------------------------------------------------------

namespace {

constexpr const char* kReceiveContext = "Failed to receive message from consumer";
// Room set aside up front for a batch; the list grows past it as messages arrive.
constexpr uint32_t kBatchReserveBound = 1024;

using ReceiveOutcome = Result<rdkafka::ConsumedMessage, rdkafka::KafkaError>;

JsResult<KafkaMessage> copy_message(const rdkafka::ConsumedMessage& message) {
  const rd_kafka_message_t& m = *message;
  std::string_view payload;
  if (m.payload) payload = {static_cast<const char*>(m.payload), m.len};
  return build_kafka_message(m, payload);
}

using BatchOutcome = runtime::FirstOf<rdkafka::StreamingConsumer::Receive, runtime::ChangeWait>;

// One poll of a batch's wait: the message queue and the disconnect signal in random order, as
// runtime::first_of polls them. The signal is looked at without registering when it comes
// first; it registers only when the queue has nothing either.
std::optional<BatchOutcome> poll_receive_or_disconnect(rdkafka::StreamingConsumer::Receive& receive,
                                                       runtime::ChangeWait& disconnected, const runtime::Waker& waker) {
  if (runtime::random_bit()) {
    if (auto m = receive.poll(waker)) return BatchOutcome(std::in_place_index<0>, std::move(*m));
    if (auto d = disconnected.poll(waker)) return BatchOutcome(std::in_place_index<1>, *d);
  } else {
    if (auto d = disconnected.check()) return BatchOutcome(std::in_place_index<1>, *d);
    if (auto m = receive.poll(waker)) return BatchOutcome(std::in_place_index<0>, std::move(*m));
    if (auto d = disconnected.poll(waker)) return BatchOutcome(std::in_place_index<1>, *d);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<JsResult<std::optional<KafkaMessage>>> receive_message(ReceiveHandles handles) {
  if (auto failure = handles.pending_failure->take()) co_return Err(std::move(*failure));
  rdkafka::StreamingConsumer::Receive receive(*handles.consumer);
  runtime::ChangeWait disconnected = handles.disconnect.wait_changed();
  auto outcome = co_await runtime::first_of(receive, disconnected);
  if (outcome.index() == 1) {
    QAVREL_LOG(log::Level::Debug, kConsumerTarget,
               "Disconnect signal received and this will stop the consumer from receiving messages");
    co_return std::optional<KafkaMessage>();
  }
  ReceiveOutcome& received = std::get<0>(outcome);
  if (!received.ok()) co_return Err(kafka_error_with_context(kReceiveContext, std::move(received).error()));
  auto message = copy_message(received.value());
  if (!message.ok()) co_return Err(std::move(message).error());
  co_return std::optional<KafkaMessage>(std::move(message).value());
}

asio::awaitable<JsResult<MessageBatch>> receive_batch(ReceiveHandles handles, uint32_t size,
                                                                    int64_t timeout_ms) {
  if (size == 0) {
    QAVREL_LOG(log::Level::Warn, kConsumerTarget, "size cannot be 0, using 1");
    size = 1;
  }
  if (timeout_ms < 1) {
    QAVREL_LOG(log::Level::Warn, kConsumerTarget, "timeout_ms must be at least 1ms, using default: {}ms", 1000);
    timeout_ms = 1000;
  }
  if (auto failure = handles.pending_failure->take()) co_return Err(std::move(*failure));
  MessageBatch messages;
  messages.reserve(std::min(size, kBatchReserveBound));
  const auto start = Clock::now();
  // One deadline for the whole call; a sum beyond the clock's range is taken as 30 years.
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  constexpr auto kFarAway = std::chrono::hours(24 * 365 * 30);
  const auto deadline = timeout > std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::time_point::max() - start)
                            ? start + kFarAway
                            : start + timeout;
  runtime::Waker waker;
  std::optional<runtime::DeadlineWake> timer;
  auto executor = co_await asio::this_coro::executor;
  // One wait on the signal serves every pass: until it completes (which ends the batch) it is
  // the same as a new one, and it spares each message the signal's lock.
  runtime::ChangeWait disconnected = handles.disconnect.wait_changed();
  for (uint32_t pass = 0; pass < size; ++pass) {
    if (Clock::now() >= deadline) break;
    rdkafka::StreamingConsumer::Receive receive(*handles.consumer);
    std::optional<runtime::FirstOf<rdkafka::StreamingConsumer::Receive, runtime::ChangeWait>> outcome;
    for (;;) {
      // The wait is tried before the deadline: what is ready when it passes is still taken.
      outcome = poll_receive_or_disconnect(receive, disconnected, waker);
      if (outcome || Clock::now() >= deadline) break;
      if (!timer) timer.emplace(executor, deadline, waker);
      co_await runtime::notified(waker.notify());
    }
    if (!outcome) break;  // the deadline came first
    std::optional<BindingError> failure;
    if (outcome->index() == 1) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Disconnect signal received during batch receive");
      failure = BindingError(Status::GenericFailure(), "Consumer disconnected");
    } else {
      ReceiveOutcome& received = std::get<0>(*outcome);
      if (!received.ok()) {
        failure = kafka_error_with_context(kReceiveContext, std::move(received).error());
      } else {
        const rd_kafka_message_t& m = *received.value();
        std::string_view payload;
        if (m.payload) payload = {static_cast<const char*>(m.payload), m.len};
        auto message = messages.append(m, payload);
        if (message.ok()) continue;
        // The message is gone from librdkafka's queue; those gathered before it are not lost
        // with it: they are returned, and the failure goes to the next receive.
        if (!messages.empty()) {
          handles.pending_failure->put(std::move(message).error());
          break;
        }
        failure = std::move(message).error();
      }
    }
    if (messages.empty()) co_return Err(std::move(*failure));
    break;
  }
  co_return messages;
}

JsResult<napi_value> resolve_optional_message(napi_env env, std::optional<KafkaMessage>& message) {
  if (!message) {
    napi_value null;
    QAVREL_NAPI(napi_get_null(env, &null), "Failed to convert the empty optional value into a JavaScript value");
    return null;
  }
  MessageKeys keys = QAVREL_TRY(MessageKeys::make(env));
  return kafka_message_to_js(env, std::move(*message), keys);
}

JsResult<napi_value> resolve_message_batch(napi_env env, MessageBatch& messages) {
  if (messages.empty()) {
    napi_value array;
    QAVREL_NAPI(napi_create_array_with_length(env, 0, &array), "Failed to create napi Array");
    return array;
  }
  return messages.to_js(env);
}

// ---- Commit --------------------------------------------------------------------------------------

std::string_view fmt_commit_mode(CommitMode mode) { return mode == CommitMode::Sync ? "Sync" : "Async"; }

JsResult<Unit> commit_offset(std::shared_ptr<rdkafka::StreamingConsumer> consumer, const std::string& topic,
                             int32_t partition, int64_t offset, CommitMode mode) {
  if (topic.find('\0') != std::string::npos) {
    return Err(BindingError(Status::GenericFailure(),
                            "Failed to add partition offset: the topic name holds a NUL character"));
  }
  if (offset < 0) {
    return Err(kafka_error_with_context("Failed to add partition offset",
                                        rdkafka::KafkaError::set_partition_offset(RD_KAFKA_RESP_ERR__INVALID_ARG)));
  }
  // A consumer that has left its group (disconnect) commits nothing: librdkafka refuses a Sync
  // commit then, and would drop an Async one without a word.
  if (rd_kafka_consumer_closed(consumer->handle()) == 1) {
    return Err(kafka_error_with_context("Failed to commit offset",
                                        rdkafka::KafkaError::consumer_commit(RD_KAFKA_RESP_ERR__DESTROY)));
  }
  rdkafka::TopicPartitionListPtr list(rd_kafka_topic_partition_list_new(5));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition)->offset = offset;
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Committing offset for topic: {}, partition: {}, offset: {} mode {}",
             topic, partition, offset, fmt_commit_mode(mode));
  const rd_kafka_resp_err_t err = rd_kafka_commit(consumer->handle(), list.get(), static_cast<int>(mode));
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Committing done. Tpl: {}",
             rdkafka::partition_list_debug_text(list.get()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context("Failed to commit offset", rdkafka::KafkaError::consumer_commit(err)));
  }
  return Unit{};
}

asio::awaitable<JsResult<Unit>> run_commit(std::shared_ptr<rdkafka::StreamingConsumer> consumer, std::string topic,
                                           int32_t partition, int64_t offset, CommitMode mode) {
  auto job = runtime::spawn_blocking_joinable<JsResult<Unit>>(
      [consumer = std::move(consumer), topic = std::move(topic), partition, offset, mode]() {
        return commit_offset(consumer, topic, partition, offset, mode);
      });
  auto joined = co_await runtime::join(std::move(job));
  if (!joined.ok()) {
    co_return Err(BindingError(Status::GenericFailure(), "Failed to join commit task: " + joined.error().text()));
  }
  co_return std::move(joined).value();
}

}  // namespace qavrel::kafka::consumer
