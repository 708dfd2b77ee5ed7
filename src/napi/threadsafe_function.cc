/*
 * Shares one small state block between the C++ owner and the host's finaliser, so either may end
 * first. Creation gives each a shared pointer to it; calls and the release go through its lock.
 */
#include "napi/threadsafe_function.h"

#include <mutex>

namespace qavrel::napi {

JsResult<ThreadsafeFunction> ThreadsafeFunction::create(napi_env env, napi_value fn, void* context,
                                                        napi_threadsafe_function_call_js call_js) {
  // Node-API 8 has no external Latin-1 strings; the name is short, so a copy costs nothing.
  napi_value name;
  if (napi_status s = napi_create_string_latin1(env, kThreadsafeFunctionName, sizeof(kThreadsafeFunctionName) - 1,
                                                &name);
      s != napi_ok) {
    return Err(BindingError(Status(s), "Create external string latin1 in ThreadsafeFunction::create failed"));
  }
  auto shared = std::make_shared<Shared>();
  // The host stores only a raw pointer, so this heap copy keeps the state alive until finalize
  // deletes it.
  auto* finalize_data = new std::shared_ptr<Shared>(shared);
  napi_threadsafe_function tsfn = nullptr;
  if (napi_status s = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, finalize_data, finalize, context,
                                                      call_js, &tsfn);
      s != napi_ok) {
    // Without a created function no finaliser will run, so the copy is freed here.
    delete finalize_data;
    return Err(BindingError(Status(s), "Create threadsafe function in ThreadsafeFunction::create failed"));
  }
  shared->tsfn = tsfn;
  return ThreadsafeFunction(std::move(shared));
}

void ThreadsafeFunction::finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
  // Waits for running calls to finish. Declared after `shared`, the lock is released before the
  // state can be destroyed.
  std::unique_lock lock((*shared)->mutex);
  (*shared)->aborted = true;
  (*shared)->tsfn = nullptr;
}

ThreadsafeFunction::~ThreadsafeFunction() {
  // Null after a move; the new owner does the release.
  if (!shared_) return;
  std::shared_lock lock(shared_->mutex);
  if (!shared_->aborted) napi_release_threadsafe_function(shared_->tsfn, napi_tsfn_release);
}

bool ThreadsafeFunction::call(void* data, napi_threadsafe_function_call_mode mode) const {
  std::shared_lock lock(shared_->mutex);
  if (shared_->aborted) return false;
  return napi_call_threadsafe_function(shared_->tsfn, data, mode) == napi_ok;
}

// A snapshot that may be outdated on return; call() makes its own test under the lock.
bool ThreadsafeFunction::aborted() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->aborted;
}

}  // namespace qavrel::napi
