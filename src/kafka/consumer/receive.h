// The bodies and resolvers of recv, recvBatch and commit. Heavy header (Asio).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafka/consumer/kafka_consumer.h"
#include "kafka/consumer/kafka_message.h"

namespace qavrel::kafka::consumer {

// What a receive body works with, taken from the state when the call starts.
struct ReceiveHandles {
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  DisconnectSignal::Receiver disconnect;
  std::shared_ptr<PendingReceiveFailure> pending_failure;

  static ReceiveHandles of(const KafkaConsumer& state) {
    return {state.consumer, state.disconnect_receiver, state.pending_receive_failure};
  }
};

// recv: a message, or nothing after a disconnect.
asio::awaitable<napi::JsResult<std::optional<KafkaMessage>>> receive_message(ReceiveHandles handles);
// recvBatch: up to `size` messages within `timeout_ms` of the start.
asio::awaitable<napi::JsResult<MessageBatch>> receive_batch(ReceiveHandles handles, uint32_t size,
                                                          int64_t timeout_ms);

napi::JsResult<napi_value> resolve_optional_message(napi_env env, std::optional<KafkaMessage>& message);
napi::JsResult<napi_value> resolve_message_batch(napi_env env, MessageBatch& messages);

enum class CommitMode { Sync = 0, Async = 1 };
// "Sync" or "Async".
std::string_view fmt_commit_mode(CommitMode mode);

// The blocking job of a commit: one entry, committed with librdkafka's commit.
napi::JsResult<Unit> commit_offset(std::shared_ptr<rdkafka::StreamingConsumer> consumer, const std::string& topic,
                                   int32_t partition, int64_t offset, CommitMode mode);
// The body: runs commit_offset on the blocking pool and waits for it without holding the worker.
asio::awaitable<napi::JsResult<Unit>> run_commit(std::shared_ptr<rdkafka::StreamingConsumer> consumer,
                                                 std::string topic, int32_t partition, int64_t offset,
                                                 CommitMode mode);

}  // namespace qavrel::kafka::consumer
