// Chained errors of the multi-step operations, and the three ways a failure becomes the reason
// of a BindingError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "napi/binding_error.h"
#include "rdkafka/kafka_error.h"

namespace qavrel::kafka {

// A failure and the ordered chain of what caused it, outermost first.
class ChainedError {
 public:
  explicit ChainedError(std::string text, std::vector<std::string> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}

  // A library error's short form, with its code text as the one cause for the kinds that carry
  // a code.
  static ChainedError from_kafka_error(const rdkafka::KafkaError& error);

  // Puts `context` in front: the present text becomes the first cause.
  ChainedError context(std::string context) &&;

  const std::string& text() const { return text_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The text alone, or the text, a blank line, "Caused by:" and one indented entry per cause;
  // numbered "    0: " when there are several.
  std::string chained_text() const;

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

// Status GenericFailure, the reason the error's short form.
napi::BindingError kafka_error_to_binding_error(rdkafka::KafkaError error);

// Status GenericFailure, the reason `context`, ": " and the error's long form.
napi::BindingError kafka_error_with_context(std::string_view context, rdkafka::KafkaError error);

// Status GenericFailure, the reason `context`, ": " and the chained text.
napi::BindingError error_chain_with_context(std::string_view context, ChainedError error);

}  // namespace qavrel::kafka
