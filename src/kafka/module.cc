// The module's registration surface: classes, their members and the enum objects.
#include <node_api.h>

#include <initializer_list>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "kafka/classes.h"
#include "napi/convert.h"
#include "napi/registry.h"
#include "runtime/runtime.h"

namespace qavrel::kafka {

namespace {

using napi::ClassEntry;
using napi::ExportEntry;
using napi::JsResult;
using napi::MemberDescriptor;

// Fills in only the name and callback and leaves the other fields at their defaults; a caller that
// needs more, such as the constructor flag, sets it on the returned descriptor.
MemberDescriptor method(const char* name, napi_callback cb) {
  MemberDescriptor d;
  d.name = name;
  d.method = cb;
  return d;
}

JsResult<napi_value> build_enum_object(napi_env env, std::string_view enum_name,
                                       std::initializer_list<const char*> values) {
  napi_value object;
  if (napi_status s = napi_create_object(env, &object); s != napi_ok) {
    return Err(napi::BindingError(napi::Status(s), "Failed to create napi object"));
  }
  for (const char* v : values) {
    napi_value text = QAVREL_TRY(napi::make_string(env, v));
    if (napi_status s = napi_set_named_property(env, object, v, text); s != napi_ok) {
      return Err(napi::BindingError(napi::Status(s), fmt::format("Failed to defined enum `{}`", enum_name)));
    }
  }
  return object;
}

}  // namespace

// The spelling of these strings is part of the JavaScript interface: changing one renames the
// property and changes its value together.
JsResult<napi_value> build_kafka_event_name_object(napi_env env) {
  return build_enum_object(env, "KafkaEventName", {"PreRebalance", "PostRebalance", "CommitCallback"});
}
JsResult<napi_value> build_security_protocol_object(napi_env env) {
  return build_enum_object(env, "SecurityProtocol", {"Plaintext", "Ssl", "SaslPlaintext", "SaslSsl"});
}
JsResult<napi_value> build_partition_position_object(napi_env env) {
  return build_enum_object(env, "PartitionPosition", {"Beginning", "End", "Stored", "Invalid"});
}
JsResult<napi_value> build_commit_mode_object(napi_env env) {
  return build_enum_object(env, "CommitMode", {"Sync", "Async"});
}

// Registers the class with an empty member list; its members arrive in another register_class call
// with the same type tag and name. The two calls come in either order: collect_entries declares
// KafkaClientConfig before its members, but the consumer and producer after theirs. Tag and name
// must therefore agree in both places.
void declare_kafka_client_config_class() {
  napi::register_class(ClassEntry{kKafkaClientConfigType, "KafkaClientConfig", {}});
}
void declare_kafka_consumer_class() {
  napi::register_class(ClassEntry{kKafkaConsumerType, "KafkaConsumer", {}});
}
void declare_kafka_producer_class() {
  napi::register_class(ClassEntry{kKafkaProducerType, "KafkaProducer", {}});
}

// Unlike the other two classes, this one lists a constructor, so the descriptor needs its flag set
// by hand. `configuration` gets a getter and no setter, which makes it a property that is read
// without a call.
void register_kafka_client_config_members() {
  MemberDescriptor getter;
  getter.name = "configuration";
  getter.getter = client_config_js::configuration;
  MemberDescriptor ctor = method("constructor", client_config_js::constructor);
  ctor.constructor = true;
  napi::register_class(ClassEntry{kKafkaClientConfigType,
                                  "KafkaClientConfig",
                                  {getter, ctor, method("createConsumer", client_config_js::create_consumer),
                                   method("createProducer", client_config_js::create_producer)}});
}

// Pairs the camelCase names that scripts use with the native callbacks. No constructor is listed;
// a script obtains a consumer through createConsumer on a KafkaClientConfig.
void register_kafka_consumer_methods() {
  napi::register_class(ClassEntry{kKafkaConsumerType,
                                  "KafkaConsumer",
                                  {
                                      method("assignment", consumer_js::assignment),
                                      method("commit", consumer_js::commit),
                                      method("disconnect", consumer_js::disconnect),
                                      method("getConfig", consumer_js::get_config),
                                      method("getSubscription", consumer_js::get_subscription),
                                      method("onEvents", consumer_js::on_events),
                                      method("pause", consumer_js::pause),
                                      method("recv", consumer_js::recv),
                                      method("recvBatch", consumer_js::recv_batch),
                                      method("resume", consumer_js::resume),
                                      method("seek", consumer_js::seek),
                                      method("subscribe", consumer_js::subscribe),
                                      method("unsubscribe", consumer_js::unsubscribe),
                                  }});
}

// As with the consumer, no constructor is listed: createProducer creates the native producer first
// and then wraps it.
void register_kafka_producer_methods() {
  napi::register_class(ClassEntry{kKafkaProducerType,
                                  "KafkaProducer",
                                  {
                                      method("flush", producer_js::flush),
                                      method("inFlightCount", producer_js::in_flight_count),
                                      method("send", producer_js::send),
                                  }});
}

// Hands over the builder function, not a finished object. Creating the object takes a napi_env,
// and none exists yet while the library is being loaded.
void register_kafka_event_name_enum() {
  napi::register_export(ExportEntry{"KafkaEventName", build_kafka_event_name_object});
}
void register_security_protocol_enum() {
  napi::register_export(ExportEntry{"SecurityProtocol", build_security_protocol_object});
}
void register_partition_position_enum() {
  napi::register_export(ExportEntry{"PartitionPosition", build_partition_position_object});
}
void register_commit_mode_enum() {
  napi::register_export(ExportEntry{"CommitMode", build_commit_mode_object});
}

namespace {

// The load-time entries, in the order in which the library hands them over.
void collect_entries() {
  declare_kafka_client_config_class();
  register_kafka_consumer_methods();
  register_kafka_producer_methods();
  register_kafka_event_name_enum();
  declare_kafka_consumer_class();
  register_security_protocol_enum();
  declare_kafka_producer_class();
  register_kafka_client_config_members();
  register_commit_mode_enum();
  register_partition_position_enum();
}

// Collected when the library is loaded, before the host calls the module entry; the exit
// handler is installed at the same time.
struct LoadTime {
  // Runs as a static initializer, once per load of the library, and not once per environment. The
  // order of static initialization across source files is not fixed, so what is called from here
  // must not rely on another file's dynamically initialized globals being ready.
  LoadTime() {
    collect_entries();
    runtime::install_exit_handler();
  }
} load_time;

// Each environment that loaded the module (the main thread, every worker thread) counts once
// until it is torn down; the last one to go shuts the runtime down. Registered after the module
// entry, so it runs before the objects of the environment are released (clean-up hooks run last
// first): a consumer released then is closed on a thread of its own.
void unregister_environment_at_cleanup(void*) { runtime::unregister_environment(); }

}  // namespace

}  // namespace qavrel::kafka

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value result = qavrel::napi::module_entry(env, exports);
  qavrel::runtime::register_environment();
  // Without the hook this environment stays counted: the exit handler still shuts the runtime down.
  (void)napi_add_env_cleanup_hook(env, qavrel::kafka::unregister_environment_at_cleanup, env);
  return result;
}

// Node looks up this symbol to learn which Node-API version the module was built against, and
// picks the matching behaviour. The value is fixed at compile time by the NAPI_VERSION macro.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }
