#include "kafka/consumer/consumer_helper.h"

#include <memory>

#include "kafka/classes.h"
#include "kafka/configuration_strings.h"
#include "kafka/consumer/context.h"
#include "kafka/consumer/kafka_consumer.h"
#include "kafka/errors.h"
#include "log/log.h"
#include "napi/registry.h"
#include "rdkafka/consumer.h"
#include "rdkafka/sensitive.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

// The header spells the mask as a plain number; this ties it to librdkafka's flags: 8 + 16 + 32 +
// 64 + 256 = 376.
static_assert(kConsumerEvents == (RD_KAFKA_EVENT_ERROR | RD_KAFKA_EVENT_REBALANCE | RD_KAFKA_EVENT_OFFSET_COMMIT |
                                  RD_KAFKA_EVENT_STATS | RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH));

namespace {

// What a consumer holds outside the JavaScript heap (librdkafka's threads, their stacks, sockets
// and buffers), told to the collector so that it does not let thousands of dropped consumers
// pile up before it runs: it sees only a small object otherwise.
constexpr int64_t kConsumerExternalBytes = 4 << 20;

constexpr const char* kFetchQueueBackoff = "fetch.queue.backoff.ms";
constexpr const char* kFetchQueueBackoffDefault = "50";

// A worker thread that ends while a receive is pending must not keep the consumer in its group
// for good: the receive's Promise can never settle there, so the signal ends the receive and its
// hold on the consumer.
void raise_disconnect_at_teardown(void* arg) {
  auto* state = static_cast<KafkaConsumer*>(arg);
  state->env = nullptr;
  (void)state->disconnect_sender->send(Unit{});
  (void)state->events_end_sender->send(Unit{});
}

void release_kafka_consumer(napi_env env, void* data, void*) {
  auto* state = static_cast<KafkaConsumer*>(data);
  if (state->env) napi_remove_env_cleanup_hook(env, raise_disconnect_at_teardown, state);
  int64_t ignored = 0;
  if (state->external_bytes) (void)napi_adjust_external_memory(env, -state->external_bytes, &ignored);
  delete state;
}

}  // namespace

JsResult<napi_value> create_kafka_consumer(ConsumerConfiguration config, const rdkafka::ClientConfig& client_config,
                                           napi_env env) {
  auto context = std::make_shared<KafkaConsumerContext>();
  const std::string group_id = config.group_id;
  rdkafka::ClientConfig working = client_config;
  if (config.configuration) {
    auto values = stringify_configuration_map(*config.configuration);
    QAVREL_LOG(log::Level::Info, kConsumerHelperTarget, "consumer values {}",
               debug_map_text(values, rdkafka::redacted_value));
    for (auto& [name, value] : values) working.set_config_entry(name, value);
  }
  // librdkafka parks a partition whose local queue is full for "fetch.queue.backoff.ms" (1000 ms
  // by default) before it fetches it again, so a consumer that drains the queue in bursts waits
  // for the fetcher most of the time. A shorter wait costs a little CPU only while the queue is
  // full (see the README); a value the user sets is kept.
  if (!working.get_config_entry(kFetchQueueBackoff)) working.set_config_entry(kFetchQueueBackoff, kFetchQueueBackoffDefault);
  QAVREL_LOG(log::Level::Debug, kConsumerHelperTarget, "Creating consumer with configuration: {}",
             working.debug_text());
  rdkafka::ClientConfig final_settings = working;
  final_settings.set_config_entry("group.id", group_id);
  final_settings.set_config_entry("enable.auto.commit", config.enable_auto_commit.value_or(true) ? "true" : "false");
  final_settings.set_log_level(rdkafka::LogLevel::Debug);

  auto created = rdkafka::StreamingConsumer::create(final_settings, kConsumerEvents, context);
  if (!created.ok()) {
    BindingError inner = error_chain_with_context("Failed to create stream consumer",
                                                  ChainedError::from_kafka_error(created.error()));
    return Err(BindingError(Status::GenericFailure(), "Failed to create stream consumer: " + inner.debug()));
  }
  QAVREL_LOG(log::Level::Debug, kConsumerHelperTarget, "Consumer created. Group id: {}", debug_quoted(group_id));

  const auto fetch_metadata_timeout =
      std::chrono::milliseconds(static_cast<uint64_t>(config.fetch_metadata_timeout.value_or(2000)));
  auto state = std::make_unique<KafkaConsumer>(client_config, std::move(config), fetch_metadata_timeout,
                                               std::move(created).value());
  KafkaConsumer* raw = state.release();
  if (napi_add_env_cleanup_hook(env, raise_disconnect_at_teardown, raw) == napi_ok) raw->env = env;
  int64_t ignored = 0;
  if (napi_adjust_external_memory(env, kConsumerExternalBytes, &ignored) == napi_ok) {
    raw->external_bytes = kConsumerExternalBytes;
  }
  return napi::new_class_instance(env, "KafkaConsumer", kKafkaConsumerPath, kKafkaConsumerType, raw,
                                  release_kafka_consumer);
}

}  // namespace qavrel::kafka::consumer
