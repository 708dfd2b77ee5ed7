#include "rdkafka/admin.h"

#include <pthread.h>

#include <chrono>
#include <string_view>

#include "log/log.h"
#include "runtime/asio_runtime.h"
#include "util/utf8.h"

namespace qavrel::rdkafka {

namespace {

constexpr const char* kTarget = "qavrel::rdkafka::admin";
// Longest wait of a single poll. The stop flag is read only when a poll returns empty, so without
// a yield this also bounds how long a stop goes unnoticed.
constexpr int kPollWindowMs = 100;

using AdminOptionsPtr = std::unique_ptr<rd_kafka_AdminOptions_t, Deleter<rd_kafka_AdminOptions_destroy>>;
using ConfigResourcePtr = std::unique_ptr<rd_kafka_ConfigResource_t, Deleter<rd_kafka_ConfigResource_destroy>>;
using NewTopicPtr = std::unique_ptr<rd_kafka_NewTopic_t, Deleter<rd_kafka_NewTopic_destroy>>;

std::string text_or_empty(const char* text) { return text ? utf8_lossy(text) : std::string(); }

}  // namespace

// A one-shot channel: the polling thread puts the result event in once, the waiting coroutine
// takes it. The Notify keeps a permit, so an event that arrives before the wait starts is not lost.
struct TopicAdminClient::Pending {
  std::mutex mutex;
  EventPtr event;
  runtime::Notify notify;

  // The lock is released before the notify, so the woken coroutine does not run straight into a
  // mutex that is still held.
  void send(EventPtr e) {
    {
      std::lock_guard lock(mutex);
      event = std::move(e);
    }
    notify.notify_one();
  }
  EventPtr try_take() {
    std::lock_guard lock(mutex);
    // Moving out leaves the slot null, so a second take returns nothing instead of the same event.
    return std::move(event);
  }
};

namespace {

using Sender = std::shared_ptr<TopicAdminClient::Pending>;

// Looks before it waits, and looks again after each wake-up, so a wake-up without an event only
// leads to another wait. The channel is taken by value: the coroutine frame keeps it alive while
// the polling thread deletes its sender.
asio::awaitable<EventPtr> receive(std::shared_ptr<TopicAdminClient::Pending> pending) {
  for (;;) {
    if (EventPtr event = pending->try_take()) co_return event;
    co_await runtime::notified(pending->notify);
  }
}

}  // namespace

Result<std::unique_ptr<TopicAdminClient>, KafkaError> TopicAdminClient::create(const ClientConfig& config) {
  std::unique_ptr<TopicAdminClient> client(new TopicAdminClient());
  client->context_ = std::make_unique<ClientContext>();
  // When this fails, the half-built client is destroyed with no queue, stop flag or thread, which
  // is why the destructor tests each of them.
  client->handle_ = QAVREL_TRY(create_client(RD_KAFKA_PRODUCER, config, 0, client->context_.get()));
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Admin client created: {}",
                 static_cast<const void*>(client->handle_.get()));
  client->result_queue_.reset(rd_kafka_queue_new(client->handle_.get()));
  client->stop_ = std::make_shared<std::atomic<bool>>(false);
  // Started last, because the thread reads the result queue and the stop flag at once. The raw
  // pointer stays valid since the destructor joins the thread before any member goes.
  client->thread_ = std::thread([c = client.get()] { c->run(); });
  return client;
}

void TopicAdminClient::run() {
  // Linux keeps 15 characters of a thread name: where the whole name is refused, its start is used.
  if (pthread_setname_np(pthread_self(), "admin client polling thread") != 0) {
    // Exactly 15 characters, which with the terminating NUL fill the 16 bytes Linux allows.
    pthread_setname_np(pthread_self(), "admin client po");
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Admin polling thread loop started");
  auto stop = stop_;
  while (true) {
    if (EventPtr event{rd_kafka_queue_poll(result_queue_.get(), kPollWindowMs)}) {
      dispatch(std::move(event));
    } else if (stop->load(std::memory_order_acquire)) {
      break;
    }
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Admin polling thread loop terminated");
}

// The channel gets two owners: the returned pointer for the waiting coroutine and the heap sender
// for the polling thread. Whoever removes the sender's address from the set must delete it.
std::pair<std::shared_ptr<TopicAdminClient::Pending>, void*> TopicAdminClient::open_request() {
  auto pending = std::make_shared<Pending>();
  auto* sender = new Sender(pending);
  std::lock_guard lock(pending_mutex_);
  pending_.insert(sender);
  return {std::move(pending), sender};
}

void TopicAdminClient::dispatch(EventPtr event) {
  void* opaque = rd_kafka_event_opaque(event.get());
  {
    std::lock_guard lock(pending_mutex_);
    // The opaque is compared as a plain address and not dereferenced until the set confirms it.
    // Erasing it here also transfers ownership, so the destructor cannot delete the same sender
    // again.
    if (pending_.erase(opaque) == 0) {
      const char* name = rd_kafka_event_name(event.get());
      QAVREL_LIB_LOG(log::Level::Warn, kTarget, "Ignored event '{}' on the admin result queue", name ? name : "");
      return;
    }
  }
  // Sending happens outside the set's lock, and the sender is deleted on return. If the coroutine
  // is gone by then, this was the last owner and the event is freed with the channel.
  std::unique_ptr<Sender> sender(static_cast<Sender*>(opaque));
  (*sender)->send(std::move(event));
}

TopicAdminClient::~TopicAdminClient() {
  if (stop_) stop_->store(true, std::memory_order_release);
  // Ends the poll in progress at once instead of after its window.
  if (result_queue_) rd_kafka_queue_yield(result_queue_.get());
  // After the join no other thread dispatches, so the set of senders can be walked below without
  // its lock.
  if (thread_.joinable()) thread_.join();
  // The queue belongs to the client instance, so its reference is given up before the handle is
  // destroyed.
  result_queue_.reset();
  if (handle_) {
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Destroying admin client: {}", static_cast<const void*>(handle_.get()));
  }
  handle_.reset();
  // Requests whose waiter went away before their result arrived (the runtime shut down).
  for (void* sender : pending_) delete static_cast<Sender*>(sender);
  pending_.clear();
}

asio::awaitable<Result<std::vector<ConfigResourceResult>, KafkaError>> TopicAdminClient::describe_broker_config(
    int32_t broker_id) {
  auto [pending, opaque] = open_request();
  {
    // librdkafka copies the resource and the options into the request, so both can be freed at the
    // end of this block, before the coroutine suspends.
    ConfigResourcePtr resource(
        rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_BROKER, std::to_string(broker_id).c_str()));
    AdminOptionsPtr options(rd_kafka_AdminOptions_new(handle_.get(), RD_KAFKA_ADMIN_OP_DESCRIBECONFIGS));
    rd_kafka_AdminOptions_set_opaque(options.get(), opaque);
    rd_kafka_ConfigResource_t* resources[] = {resource.get()};
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Sending DescribeConfigs for broker {}", broker_id);
    rd_kafka_DescribeConfigs(handle_.get(), resources, 1, options.get(), result_queue_.get());
  }
  EventPtr event = co_await receive(std::move(pending));
  if (rd_kafka_resp_err_t err = rd_kafka_event_error(event.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    co_return Err(KafkaError::admin_op(err));
  }
  const rd_kafka_DescribeConfigs_result_t* result = rd_kafka_event_DescribeConfigs_result(event.get());
  // The accessor returns null for an event of another type, which is reported as a bad message.
  if (!result) co_return Err(KafkaError::admin_op(RD_KAFKA_RESP_ERR__BAD_MSG));
  size_t resource_count = 0;
  // The array and its strings belong to the event, so everything kept is copied while the event is
  // still in scope.
  const rd_kafka_ConfigResource_t** resources = rd_kafka_DescribeConfigs_result_resources(result, &resource_count);
  std::vector<ConfigResourceResult> out;
  for (size_t i = 0; i < resource_count; ++i) {
    const rd_kafka_ConfigResource_t* resource = resources[i];
    ConfigResourceResult r;
    r.name = text_or_empty(rd_kafka_ConfigResource_name(resource));
    r.error = rd_kafka_ConfigResource_error(resource);
    size_t entry_count = 0;
    const rd_kafka_ConfigEntry_t** entries = rd_kafka_ConfigResource_configs(resource, &entry_count);
    for (size_t j = 0; j < entry_count; ++j) {
      // A null value stays distinct from an empty one: it becomes nullopt, not "".
      const char* value = rd_kafka_ConfigEntry_value(entries[j]);
      r.entries.push_back(ConfigEntry{text_or_empty(rd_kafka_ConfigEntry_name(entries[j])),
                                      value ? std::optional<std::string>(utf8_lossy(value)) : std::nullopt,
                                      rd_kafka_ConfigEntry_is_sensitive(entries[j]) != 0});
    }
    out.push_back(std::move(r));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<TopicResult>, KafkaError>> TopicAdminClient::create_topics(
    const std::vector<NewTopicSpec>& specs) {
  std::vector<NewTopicPtr> topics;
  for (const NewTopicSpec& wanted : specs) {
    if (wanted.name.find('\0') != std::string::npos) co_return Err(KafkaError::nul());
    char errstr[512] = "";
    NewTopicPtr topic(rd_kafka_NewTopic_new(wanted.name.c_str(), wanted.num_partitions, wanted.replication_factor,
                                            errstr, sizeof errstr));
    if (!topic) co_return Err(KafkaError::admin_op_creation(errstr));
    for (const auto& [name, value] : wanted.config) {
      if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        co_return Err(KafkaError::nul());
      }
      if (rd_kafka_resp_err_t err = rd_kafka_NewTopic_set_config(topic.get(), name.c_str(), value.c_str());
          err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        co_return Err(KafkaError::admin_op_creation(code_description(err)));
      }
    }
    topics.push_back(std::move(topic));
  }
  auto [pending, opaque] = open_request();
  {
    std::vector<rd_kafka_NewTopic_t*> raw;
    raw.reserve(topics.size());
    for (const auto& t : topics) raw.push_back(t.get());
    AdminOptionsPtr options(rd_kafka_AdminOptions_new(handle_.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS));
    rd_kafka_AdminOptions_set_opaque(options.get(), opaque);
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Sending CreateTopics for {} topic(s)", raw.size());
    rd_kafka_CreateTopics(handle_.get(), raw.data(), raw.size(), options.get(), result_queue_.get());
  }
  EventPtr event = co_await receive(std::move(pending));
  if (rd_kafka_resp_err_t err = rd_kafka_event_error(event.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    co_return Err(KafkaError::admin_op(err));
  }
  std::vector<TopicResult> out;
  if (const rd_kafka_CreateTopics_result_t* result = rd_kafka_event_CreateTopics_result(event.get())) {
    size_t count = 0;
    const rd_kafka_topic_result_t** results = rd_kafka_CreateTopics_result_topics(result, &count);
    for (size_t i = 0; i < count; ++i) {
      out.push_back(TopicResult{text_or_empty(rd_kafka_topic_result_name(results[i])),
                                rd_kafka_topic_result_error(results[i]),
                                text_or_empty(rd_kafka_topic_result_error_string(results[i]))});
    }
  }
  co_return out;
}

}  // namespace qavrel::rdkafka
