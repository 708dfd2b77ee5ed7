// disconnect: receives end, the consumer leaves its group, event loops end. Heavy header (Asio).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "kafka/consumer/kafka_consumer.h"
#include "napi/binding_error.h"

namespace qavrel::kafka::consumer {

// What the body works with, taken from the state when the call starts: an environment that is
// torn down (a worker thread ending) may release the state while the body still runs.
struct DisconnectHandles {
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  std::shared_ptr<DisconnectSignal::Sender> disconnect;
  std::shared_ptr<DisconnectSignal::Sender> events_end;

  static DisconnectHandles of(const KafkaConsumer& state) {
    return {state.consumer, state.disconnect_sender, state.events_end_sender};
  }
};

// Raises the disconnect signal, which ends every receive of the consumer, pending or later; then
// closes the librdkafka consumer on the blocking pool (it leaves its group, serving the revoke
// and, with auto-commit, the final commit, within the consumer's close bound); then raises the
// events_end signal, which ends the event loops once the close's events are published. The
// handle itself stays until the object is released. Never fails.
asio::awaitable<napi::JsResult<Unit>> disconnect_consumer(DisconnectHandles handles);

}  // namespace qavrel::kafka::consumer
