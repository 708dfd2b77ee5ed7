// The error value of every failing call at the JavaScript boundary.
#pragma once

#include <js_native_api_types.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qavrel::napi {

// Node-API status numbers 0 to 22 are kept; anything else is 1024, "Unknown".
class Status {
 public:
  static constexpr int kUnknown = 1024;

  constexpr Status() = default;
  constexpr explicit Status(int code) : code_(code >= 0 && code <= 22 ? code : kUnknown) {}
  constexpr Status(napi_status status) : Status(static_cast<int>(status)) {}  // NOLINT

  static constexpr Status Ok() { return Status(0); }
  static constexpr Status InvalidArg() { return Status(1); }
  static constexpr Status StringExpected() { return Status(3); }
  static constexpr Status NumberExpected() { return Status(6); }
  static constexpr Status BooleanExpected() { return Status(7); }
  static constexpr Status ArrayExpected() { return Status(8); }
  static constexpr Status GenericFailure() { return Status(9); }
  static constexpr Status PendingException() { return Status(10); }

  constexpr int code() const { return code_; }
  std::string_view name() const;

  friend constexpr bool operator==(Status a, Status b) { return a.code_ == b.code_; }

 private:
  int code_ = 0;
};

struct BindingError {
  Status status;
  std::string reason;
  std::unique_ptr<BindingError> cause;
  // Set only for an error made from an existing JavaScript value.
  napi_ref js_error = nullptr;

  BindingError() = default;
  BindingError(Status s, std::string r) : status(s), reason(std::move(r)) {}
  BindingError(BindingError&&) noexcept = default;
  BindingError& operator=(BindingError&&) noexcept = default;

  // Display form: the status name, ", " and the reason; the name alone for an empty reason.
  std::string display() const;
  // Debug form: Error { status: "Name", reason: "..." }.
  std::string debug() const;
};

inline BindingError new_binding_error(Status status, std::string reason) {
  return BindingError(status, std::move(reason));
}

template <class T>
using JsResult = Result<T, BindingError>;
using JsStatus = Result<Unit, BindingError>;

}  // namespace qavrel::napi
