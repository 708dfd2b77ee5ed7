// The error value of the client layer over librdkafka, and the texts of librdkafka error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qavrel::rdkafka {

// True for every code that has a name of its own (librdkafka's local errors from -200 Begin to
// -137 DestroyBroker, -100 End, -1 Unknown, and the broker errors from 0 NoError to 130 EndAll,
// with the gaps Kafka leaves unassigned).
bool is_listed_code(int code);

// The code's name, e.g. "OperationTimedOut" for -185. A code without a name of its own (a newer
// broker's error, or garbage) is written "UnknownError(<code>)": "Unknown" alone already names
// -1, and the number is what anyone reading the text needs to look the code up.
std::string code_name(int code);

// librdkafka's description (rd_kafka_err2str) with bytes that are not UTF-8 replaced by U+FFFD,
// or "Unknown error" for a code without a name.
std::string code_description(int code);

// name + " (" + description + ")", e.g. "OperationTimedOut (Local: Timed out)".
std::string code_text(int code);

// A librdkafka error code (rd_kafka_resp_err_t).
class KafkaErrorCode {
 public:
  constexpr explicit KafkaErrorCode(int code) : code_(code) {}

  constexpr int value() const { return code_; }
  std::string name() const { return code_name(code_); }
  std::string description() const { return code_description(code_); }
  std::string text() const { return code_text(code_); }

  friend constexpr bool operator==(KafkaErrorCode a, KafkaErrorCode b) { return a.code_ == b.code_; }

 private:
  int code_;
};

class KafkaError {
 public:
  enum class Kind {
    AdminOpCreation,
    AdminOp,
    Canceled,
    ClientConfiguration,
    ClientCreation,
    ConsumerCommit,
    ConsumerQueueClose,
    Flush,
    Global,
    GroupListFetch,
    MessageConsumption,
    MessageConsumptionFatal,
    MessageProduction,
    MetadataFetch,
    NoMessageReceived,
    Nul,
    OffsetFetch,
    PartitionEOF,
    PauseResume,
    Rebalance,
    Seek,
    SetPartitionOffset,
    StoreOffset,
    Subscription,
    Transaction,
    MockCluster,
  };

  // Text payloads are taken as librdkafka gives them; bytes that are not UTF-8 become U+FFFD.
  static KafkaError admin_op_creation(std::string text);
  static KafkaError admin_op(int code);
  static KafkaError canceled();
  // librdkafka's refusal of a property: its message, the property name and the value. When the
  // name looks secret (looks_secret) the value is kept only as "[redacted]", in the message too.
  static KafkaError client_configuration(std::string message, std::string name, std::string value);
  static KafkaError client_creation(std::string text);
  static KafkaError consumer_commit(int code);
  static KafkaError consumer_queue_close(int code);
  static KafkaError flush(int code);
  static KafkaError global(int code);
  static KafkaError group_list_fetch(int code);
  static KafkaError message_consumption(int code);
  static KafkaError message_consumption_fatal(int code);
  static KafkaError message_production(int code);
  static KafkaError metadata_fetch(int code);
  static KafkaError no_message_received();
  // A text bound for librdkafka held a NUL byte.
  static KafkaError nul();
  static KafkaError offset_fetch(int code);
  static KafkaError partition_eof(int32_t partition);
  static KafkaError pause_resume(std::string text);
  static KafkaError rebalance(int code);
  static KafkaError seek(std::string text);
  static KafkaError set_partition_offset(int code);
  static KafkaError store_offset(int code);
  static KafkaError subscription(std::string text);
  // The text of librdkafka's error object (rd_kafka_error_string).
  static KafkaError transaction(std::string object_text);
  static KafkaError mock_cluster(int code);

  Kind kind() const { return kind_; }
  // The librdkafka code, for the kinds that carry one.
  std::optional<int> code() const;
  // The partition of a PartitionEOF.
  std::optional<int32_t> partition() const;
  // The text payload of a text kind (for ClientConfiguration librdkafka's message), else empty.
  const std::string& text() const { return text_; }

  // The display text, e.g. "Flush error: OperationTimedOut (Local: Timed out)".
  std::string short_form() const;
  // The debug text, e.g. "KafkaError (Flush error: OperationTimedOut (Local: Timed out))".
  std::string long_form() const;

 private:
  explicit KafkaError(Kind kind) : kind_(kind) {}
  static KafkaError with_code(Kind kind, int code);
  static KafkaError with_text(Kind kind, std::string text);

  Kind kind_;
  int code_ = 0;
  int32_t partition_ = 0;
  std::string text_;
  std::string property_;
  std::string shown_value_;
};

// The kind's name as written in the enum, e.g. "PartitionEOF".
std::string_view kind_name(KafkaError::Kind kind);

}  // namespace qavrel::rdkafka
