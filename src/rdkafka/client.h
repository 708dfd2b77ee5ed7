// Creating librdkafka clients and serving the events of their queues.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "rdkafka/client_config.h"
#include "rdkafka/handles.h"
#include "rdkafka/kafka_error.h"
#include "rdkafka/statistics.h"
#include "util/result.h"

namespace qavrel::rdkafka {

// What a client's owner does with the events that a poll serves. Log lines and error events
// are handled by the client layer itself.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // One message of a delivery report, with its delivery opaque.
  virtual void on_delivery(const rd_kafka_message_t& message, void* opaque) { (void)message; (void)opaque; }
  // Parsed statistics; by default logged at info level.
  virtual void on_statistics(const Statistics& statistics);
  // For a thread that serves the queue for good (a producer's polling thread): how long it may
  // wait for the next event at most, `window` by default, and what it does after every wait,
  // whether an event came or not.
  virtual std::chrono::nanoseconds poll_window(std::chrono::nanoseconds window) { return window; }
  virtual void after_poll() {}
};

// A librdkafka configuration with every entry of `config` set, in the map's order. The first
// refusal fails with the client-configuration error (the value of a sensitive property
// redacted); a name or value holding a NUL with the NUL error.
Result<ConfPtr, KafkaError> configuration_from(const ClientConfig& config);

// Builds a client: every entry of `config` (first refusal fails with the client-configuration
// error, the value of a sensitive property redacted), the events mask (with a commit callback
// when it holds commit events), the context as opaque, "log.queue" true, the client itself, its
// log queue routed to the main queue, its log level.
Result<HandlePtr, KafkaError> create_client(rd_kafka_type_t type, const ClientConfig& config, int events_mask,
                                            ClientContext* context);

// Serves one event: log lines into the log, statistics parsed and handed to the context, error
// events logged, token refreshes dropped, delivery reports handed to the context one message at a
// time; anything else is logged as ignored (`poller` names the poll in that line).
void serve_event(rd_kafka_event_t* event, ClientContext& context, std::string_view poller);

// Serves `queue` until `timeout` has passed, every event that arrives meanwhile included, or
// until `stop` (when given) is set and the poll is woken (rd_kafka_queue_yield).
void poll_queue(rd_kafka_queue_t* queue, ClientContext& context, std::chrono::nanoseconds timeout,
                std::string_view poller, const std::atomic<bool>* stop = nullptr);

}  // namespace qavrel::rdkafka
