// Registration of classes and exports, the module entry, and the class factory.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "napi/binding_error.h"

namespace qavrel::napi {

// The native type identity of a class; also the type tag of its wrapped objects.
struct TypeId {
  uint64_t lower;
  uint64_t upper;
  napi_type_tag tag() const { return napi_type_tag{lower, upper}; }
  friend bool operator==(const TypeId& a, const TypeId& b) {
    return a.lower == b.lower && a.upper == b.upper;
  }
};

enum Attributes : int { kWritable = 1, kEnumerable = 2, kConfigurable = 4 };

struct MemberDescriptor {
  std::string name;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  int attributes = kWritable | kEnumerable | kConfigurable;
  bool constructor = false;
};

struct ClassEntry {
  TypeId type_id;
  std::string name;
  std::vector<MemberDescriptor> members;
};

using ExportBuilder = JsResult<napi_value> (*)(napi_env env);

struct ExportEntry {
  std::string name;
  ExportBuilder builder;
};

// Hands one class entry (a declaration or a member list) to the registry. Entries of one class
// are joined by type identity and name, member lists appended in arrival order.
void register_class(ClassEntry entry);
void register_export(ExportEntry entry);

// The module entry: builds the exports of one environment from the registered entries.
napi_value module_entry(napi_env env, napi_value exports);

// The constructor of classes that registered none: throws unless the calling thread is inside
// the class factory.
napi_value default_class_constructor(napi_env env, napi_callback_info info);

// The per-thread factory flag.
bool factory_flag();

// Constructs an object of a registered class without arguments and wraps `native` in it (tagged
// with the class's type identity). On failure `finalize` releases `native`. `class_path` is the
// native path of the class, used in failure texts.
JsResult<napi_value> new_class_instance(napi_env env, const char* class_name, const char* class_path,
                                        const TypeId& type_id, void* native, napi_finalize finalize);

template <class T>
JsResult<napi_value> new_class_instance(napi_env env, const char* class_name, const char* class_path,
                                        const TypeId& type_id, std::unique_ptr<T> native) {
  return new_class_instance(
      env, class_name, class_path, type_id, native.release(),
      [](napi_env, void* data, void*) { delete static_cast<T*>(data); });
}

// Attaches native state to `this` inside a registered constructor, tagged with the type identity.
JsStatus wrap_instance(napi_env env, napi_value object, const TypeId& type_id, void* native,
                       napi_finalize finalize);

// Gets the native state of a class from an object; fails with napi_unwrap's status (or
// "InvalidArg" for an object of another class) and `reason`.
JsResult<void*> unwrap_instance(napi_env env, napi_value object, const TypeId& type_id,
                                const char* reason);

}  // namespace qavrel::napi
