/*
 * Renders a binding error as text, in a plain and a debug form that both take the status word from
 * a table indexed by code.
 */
#include "napi/binding_error.h"

#include <array>

#include "util/debug_text.h"

namespace qavrel::napi {

namespace {
// The position is the code, so order matters: 1 gives InvalidArg, 9 GenericFailure.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
}  // namespace

std::string_view Status::name() const {
  // Negative codes and those from 23 up would index outside the table.
  if (code_ >= 0 && code_ < static_cast<int>(kStatusNames.size())) return kStatusNames[code_];
  return "Unknown";
}

std::string BindingError::display() const {
  std::string out(status.name());
  if (!reason.empty()) {
    out += ", ";
    out += reason;
  }
  return out;
}

// Unlike display, this keeps the reason field even when the reason is empty.
std::string BindingError::debug() const {
  std::string out = "Error { status: ";
  append_debug_quoted(out, status.name());
  out += ", reason: ";
  append_debug_quoted(out, reason);
  out += " }";
  return out;
}

}  // namespace qavrel::napi
