// KafkaConsumer's methods. The consumer is not built yet: each method throws an Error that
// names it, so that nothing half-works.
#include <node_api.h>

#include "kafka/classes.h"

namespace qavrel::kafka::consumer_js {

namespace {
napi_value not_available(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}
}  // namespace

#define QAVREL_CONSUMER_METHOD(fn, js)                                              \
  napi_value fn(napi_env env, napi_callback_info) {                                 \
    return not_available(env, "KafkaConsumer." js " is not available in this build"); \
  }

QAVREL_CONSUMER_METHOD(assignment, "assignment")
QAVREL_CONSUMER_METHOD(commit, "commit")
QAVREL_CONSUMER_METHOD(disconnect, "disconnect")
QAVREL_CONSUMER_METHOD(get_config, "getConfig")
QAVREL_CONSUMER_METHOD(get_subscription, "getSubscription")
QAVREL_CONSUMER_METHOD(on_events, "onEvents")
QAVREL_CONSUMER_METHOD(pause, "pause")
QAVREL_CONSUMER_METHOD(recv, "recv")
QAVREL_CONSUMER_METHOD(recv_batch, "recvBatch")
QAVREL_CONSUMER_METHOD(resume, "resume")
QAVREL_CONSUMER_METHOD(seek, "seek")
QAVREL_CONSUMER_METHOD(subscribe, "subscribe")
QAVREL_CONSUMER_METHOD(unsubscribe, "unsubscribe")

}  // namespace qavrel::kafka::consumer_js
