/*
 * Turns Kafka failures into the reason texts of binding errors, all with status GenericFailure. A
 * chain starts from a library error, grows outward as each step adds its context in front, and is
 * written out as text only when it is converted at the end. Failures without a chain go directly
 * from the library error to the reason, in short form or, behind a context, in long form.
 */
#include "kafka/errors.h"

#include <fmt/format.h>

#include <utility>

namespace qavrel::kafka {

namespace {

// Writes `cause` after `first_prefix`, each further line after `next_prefix`.
void append_indented(std::string& out, std::string_view cause, std::string_view first_prefix,
                     std::string_view next_prefix) {
  // Only the line breaks inside `cause` bring in `next_prefix`, and no newline is added at the
  // end; the caller writes the one between entries.
  out += first_prefix;
  for (size_t start = 0;;) {
    const size_t nl = cause.find('\n', start);
    if (nl == std::string_view::npos) {
      out += cause.substr(start);
      return;
    }
    out += cause.substr(start, nl - start);
    out += '\n';
    out += next_prefix;
    start = nl + 1;
  }
}

}  // namespace

ChainedError ChainedError::from_kafka_error(const rdkafka::KafkaError& error) {
  std::vector<std::string> causes;
  if (auto code = error.code()) causes.push_back(rdkafka::code_text(*code));
  return ChainedError(error.short_form(), std::move(causes));
}

// The present text must go in before the older causes to keep the order outermost first: "b"
// caused by "a", given context "c", becomes "c" caused by "b", then "a". The strings are moved
// out, so the object is spent afterwards.
ChainedError ChainedError::context(std::string context) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(text_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return ChainedError(std::move(context), std::move(causes));
}

std::string ChainedError::chained_text() const {
  std::string out = text_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += '\n';
    append_indented(out, causes_.front(), "    ", "    ");
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    out += '\n';
    // An index padded to five columns plus ": " is seven wide, hence the seven blanks that align
    // further lines.
    append_indented(out, causes_[i], fmt::format("{:>5}: ", i), "       ");
  }
  return out;
}

napi::BindingError kafka_error_to_binding_error(rdkafka::KafkaError error) {
  return napi::new_binding_error(napi::Status::GenericFailure(), error.short_form());
}

napi::BindingError kafka_error_with_context(std::string_view context, rdkafka::KafkaError error) {
  std::string reason(context);
  reason += ": ";
  reason += error.long_form();
  return napi::new_binding_error(napi::Status::GenericFailure(), std::move(reason));
}

napi::BindingError error_chain_with_context(std::string_view context, ChainedError error) {
  std::string reason(context);
  reason += ": ";
  reason += error.chained_text();
  return napi::new_binding_error(napi::Status::GenericFailure(), std::move(reason));
}

}  // namespace qavrel::kafka
