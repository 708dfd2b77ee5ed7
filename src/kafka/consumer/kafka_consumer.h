// KafkaConsumer: the native state behind a JavaScript KafkaConsumer object.
#pragma once

#include <node_api.h>

#include <chrono>
#include <memory>
#include <optional>

#include "kafka/configuration.h"
#include "kafka/consumer/context.h"
#include "napi/binding_error.h"
#include "rdkafka/client_config.h"
#include "rdkafka/consumer.h"
#include "runtime/latest_value_channel.h"

namespace qavrel::kafka::consumer {

class ReceiveQueue;

inline constexpr const char* kConsumerTarget = "qavrel::kafka::consumer::kafka_consumer";

// Raised by disconnect, never lowered; receives wait on clones of the state's receiver. The
// consumer's `events_end` signal is of the same kind: disconnect raises it once the consumer has
// left its group, so that the event loops still deliver the close's revoke and final commit.
using DisconnectSignal = runtime::LatestValueChannel<Unit>;

// Nothing changes after creation, so the state takes no lock. Bodies that run on the runtime
// take their own handles of what they use (`consumer`, a clone of `disconnect_receiver`, copies
// of settings) when they start: an environment that is torn down (a worker thread ending) may
// release the state while a body still runs.
struct KafkaConsumer {
  KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                std::chrono::milliseconds fetch_metadata_timeout, std::shared_ptr<rdkafka::StreamingConsumer> consumer);
  // Settings first, then the consumer (closed here when this is its last holder), then both
  // ends of the disconnect signal, which a release does not raise.
  ~KafkaConsumer();

  rdkafka::ClientConfig client_config;
  ConsumerConfiguration config;
  std::chrono::milliseconds fetch_metadata_timeout;
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  // Shared with a disconnect body, which may still run when a torn-down environment releases the state.
  std::shared_ptr<DisconnectSignal::Sender> disconnect_sender;
  DisconnectSignal::Receiver disconnect_receiver;
  std::shared_ptr<DisconnectSignal::Sender> events_end_sender;
  // onEvents loops wait on clones of it.
  DisconnectSignal::Receiver events_end_receiver;

  // The receives pending on the consumer, served in call order (see receive.h).
  std::shared_ptr<ReceiveQueue> receives;
  // The environment whose clean-up hook raises the disconnect signal (see consumer_helper).
  napi_env env = nullptr;
  // What the collector was told this consumer holds outside the JavaScript heap.
  int64_t external_bytes = 0;

  // The context the consumer was made with.
  KafkaConsumerContext& context() const { return static_cast<KafkaConsumerContext&>(consumer->context()); }

 private:
  KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                std::chrono::milliseconds fetch_metadata_timeout, std::shared_ptr<rdkafka::StreamingConsumer> consumer,
                std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> disconnect,
                std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> events_end);
};

// The state of `this`: status of napi_unwrap and "Failed to unwrap exclusive reference of
// `KafkaConsumer` type from napi value" when it holds none.
napi::JsResult<KafkaConsumer*> unwrap_kafka_consumer(napi_env env, napi_value this_arg);

}  // namespace qavrel::kafka::consumer
