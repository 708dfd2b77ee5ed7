// The body of commit (defined in kafka_consumer.cc). Heavy header (Asio).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "napi/binding_error.h"
#include "rdkafka/consumer.h"

namespace qavrel::kafka::consumer {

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
