// Bytes of a JavaScript Buffer held by reference, without a copy.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "napi/binding_error.h"
#include "napi/tsfn_gate.h"

namespace qavrel::napi {

// Holds a reference on a Buffer and its data pointer and length. May be moved to and dropped on
// another thread: a reference dropped away from the JavaScript thread is handed to the
// environment's releaser and deleted there.
class HeldBytes {
 public:
  HeldBytes() = default;
  ~HeldBytes() { reset(); }
  HeldBytes(HeldBytes&& other) noexcept { *this = std::move(other); }
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Reads a Buffer: "Failed to create reference from Buffer" when the host refuses the
  // reference, "Failed to get Buffer pointer and length" when the value is no Buffer.
  static JsResult<HeldBytes> from_buffer(napi_env env, napi_value value);

  // Bytes whose Buffer something else keeps alive (a HeldBytes that holds the object owning it).
  static HeldBytes borrowed(const void* data, size_t size) {
    HeldBytes out;
    out.data_ = static_cast<const uint8_t*>(data);
    out.size_ = size;
    return out;
  }

  // Holds any value by reference, without bytes of its own.
  static JsResult<HeldBytes> hold(napi_env env, napi_value value);

  // Takes over a reference made on the JavaScript thread of `env`.
  static HeldBytes adopt(napi_env env, napi_ref ref, std::shared_ptr<TsfnGate> releaser);

  const uint8_t* data() const { return data_ ? data_ : reinterpret_cast<const uint8_t*>(""); }
  size_t size() const { return size_; }

  // Drops the reference now (any thread).
  void reset();

  // Lets go of the reference without releasing it, for when its environment is gone.
  void forget() {
    ref_ = nullptr;
    reset();
  }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  std::shared_ptr<TsfnGate> releaser_;
  std::thread::id js_thread_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Creates the environment's releaser (the function "custom_gc" behind the thread-safe function
// "CustomGC"); it does not keep the event loop alive.
JsResult<std::shared_ptr<TsfnGate>> create_custom_gc(napi_env env);

}  // namespace qavrel::napi
