#include "rdkafka/client.h"

#include <string>
#include <vector>

#include "log/log.h"
#include "rdkafka/sensitive.h"
#include "util/utf8.h"

namespace qavrel::rdkafka {

void ClientContext::on_statistics(const Statistics& statistics) {
  QAVREL_LIB_LOG(log::Level::Info, "qavrel::rdkafka::client", "Received statistics: {}", statistics.debug_text());
}

Result<ConfPtr, KafkaError> configuration_from(const ClientConfig& config) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512];
  for (const auto& [name, value] : config.conf_map) {
    // librdkafka takes C strings, so text after a NUL would be cut off silently.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Err(KafkaError::nul());
    }
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return Err(KafkaError::client_configuration(errstr, name, value));
    }
  }
  return conf;
}

Result<HandlePtr, KafkaError> create_client(rd_kafka_type_t type, const ClientConfig& config, int events_mask,
                                            ClientContext* context) {
  auto made = configuration_from(config);
  if (!made.ok()) return Err(std::move(made).error());
  ConfPtr conf = std::move(made).value();
  char errstr[512];
  rd_kafka_conf_set_events(conf.get(), events_mask);
  // librdkafka queues the outcome of an rd_kafka_commit call (Sync or Async) as an event only
  // when a commit callback is set; automatic commits and those of a close come as events with
  // the events mask alone. Served through the event interface, the callback itself never runs.
  if (events_mask & RD_KAFKA_EVENT_OFFSET_COMMIT) {
    rd_kafka_conf_set_offset_commit_cb(conf.get(),
                                       [](rd_kafka_t*, rd_kafka_resp_err_t, rd_kafka_topic_partition_list_t*, void*) {});
  }
  rd_kafka_conf_set_opaque(conf.get(), context);
  if (rd_kafka_conf_set(conf.get(), "log.queue", "true", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return Err(KafkaError::client_configuration(errstr, "log.queue", "true"));
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf.get(), errstr, sizeof errstr);
  if (!rk) return Err(KafkaError::client_creation(errstr));
  conf.release();  // rd_kafka_new owns the configuration from here on
  HandlePtr handle(rk);
  QueuePtr main_queue(rd_kafka_queue_get_main(rk));
  if (rd_kafka_resp_err_t err = rd_kafka_set_log_queue(rk, main_queue.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(KafkaError::global(err));
  }
  rd_kafka_set_log_level(rk, static_cast<int>(config.log_level));
  return handle;
}

// The event stays owned by the caller, and the texts and messages read from it are valid only
// until it is destroyed.
void serve_event(rd_kafka_event_t* event, ClientContext& context, std::string_view poller) {
  switch (rd_kafka_event_type(event)) {
    case RD_KAFKA_EVENT_LOG: {
      const char* facility = nullptr;
      const char* text = nullptr;
      int level = 0;
      // The bridge drops a line below the filter before it builds anything.
      if (rd_kafka_event_log(event, &facility, &text, &level) == 0) {
        log::log_librdkafka(level, facility ? facility : "", text ? text : "");
      }
      break;
    }
    case RD_KAFKA_EVENT_STATS: {
      const char* json = rd_kafka_event_stats(event);
      auto parsed = parse_statistics(json ? json : "");
      // A sample that does not parse is logged and dropped; the context is not called for it.
      if (!parsed.ok()) {
        QAVREL_LIB_LOG(log::Level::Error, "qavrel::rdkafka::client", "Could not parse statistics JSON: {}",
                       parsed.error());
      } else {
        context.on_statistics(parsed.value());
      }
      break;
    }
    case RD_KAFKA_EVENT_ERROR: {
      const char* reason = rd_kafka_event_error_string(event);
      QAVREL_LIB_LOG(log::Level::Error, "qavrel::rdkafka::client", "librdkafka: {}: {}",
                     KafkaError::global(rd_kafka_event_error(event)).short_form(),
                     trim_white_space(utf8_lossy(reason ? reason : "")));
      break;
    }
    case RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH:
      break;
    case RD_KAFKA_EVENT_DR: {
      size_t count = rd_kafka_event_message_count(event);
      std::vector<const rd_kafka_message_t*> messages(count);
      size_t got = rd_kafka_event_message_array(event, messages.data(), count);
      // Only the entries actually filled in are visited. The messages belong to the event, so a
      // context that needs one later must copy it.
      for (size_t i = 0; i < got; ++i) context.on_delivery(*messages[i], messages[i]->_private);
      break;
    }
    default: {
      const char* name = rd_kafka_event_name(event);
      QAVREL_LIB_LOG(log::Level::Warn, "qavrel::rdkafka::client", "Ignored event '{}' on {}", name ? name : "",
                     poller);
      break;
    }
  }
}

void poll_queue(rd_kafka_queue_t* queue, ClientContext& context, std::chrono::nanoseconds timeout,
                std::string_view poller, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions: with 0.4 ms left the wait is 0, and the loop polls without
    // blocking until the deadline passes.
    int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    if (EventPtr event{rd_kafka_queue_poll(queue, ms)}) serve_event(event.get(), context, poller);
    // Tested after the poll, so a zero timeout still serves one waiting event. With 250 ms and an
    // event at 100 ms, the next poll waits for about the remaining 150.
    if (Clock::now() >= deadline) return;
    if (stop && stop->load(std::memory_order_acquire)) return;
  }
}

}  // namespace qavrel::rdkafka
