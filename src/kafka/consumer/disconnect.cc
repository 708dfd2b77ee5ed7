#include "kafka/consumer/disconnect.h"

#include "log/log.h"
#include "runtime/asio_runtime.h"

namespace qavrel::kafka::consumer {

asio::awaitable<napi::JsResult<Unit>> disconnect_consumer(DisconnectHandles handles) {
  QAVREL_LOG(log::Level::Info, kConsumerTarget,
             "Disconnecting consumer - This will stop the consumer from receiving messages");
  // The state keeps a receiver of each signal for its whole life, so the sends always find one.
  // Receives end first: from here on only the close serves the consumer's queue.
  (void)handles.disconnect->send(Unit{});
  auto job = runtime::spawn_blocking_joinable<bool>([consumer = handles.consumer] { return consumer->close(); });
  auto joined = co_await runtime::join(std::move(job));
  if (!joined.ok()) {
    QAVREL_LOG(log::Level::Warn, kConsumerTarget, "The consumer's close did not run: {}", joined.error().text());
  }
  (void)handles.events_end->send(Unit{});
  co_return Unit{};
}

}  // namespace qavrel::kafka::consumer
