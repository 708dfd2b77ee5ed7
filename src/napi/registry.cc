/*
 * Gathers class and export entries in process-wide lists, then turns them into JavaScript exports
 * each time an environment loads the module. Registration only stores entries; module_entry walks
 * them, defines the classes and keeps a reference to each constructor in that environment's
 * EnvData. To hand out a native value, new_class_instance finds the constructor there by name,
 * calls it with a thread-local flag raised, and has wrap_instance attach the pointer and a type
 * tag. unwrap_instance checks that tag before it gives the pointer back.
 */
#include "napi/registry.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "napi/convert.h"
#include "napi/env_data.h"
#include "napi/held_bytes.h"

namespace qavrel::napi {

namespace {

struct Registry {
  std::vector<ClassEntry> classes;
  std::vector<ExportEntry> exports;
};

// A function-local static is constructed on first use, so a register call made during another
// file's static initialisation finds the lists ready.
Registry& registry() {
  static Registry r;
  return r;
}

std::mutex& registration_mutex() {
  static std::mutex m;
  return m;
}

// Up only while new_class_instance runs a constructor. Thread-local, so a worker building an
// instance does not open the default constructor to script on another thread.
thread_local bool t_factory_flag = false;

void finalize_env_data(napi_env env, void* data, void*) {
  auto* d = static_cast<EnvData*>(data);
  for (auto& [name, ref] : d->constructors) napi_delete_reference(env, ref);
  for (auto& [name, ref] : d->script_functions) napi_delete_reference(env, ref);
  delete d;
}

// Carries the real finaliser through napi_wrap's hint. The wrap owns it and finalize_instance
// deletes it after its single use; the finaliser itself gets a null hint, as on the failure paths.
struct FinalizeHint {
  napi_finalize finalize;
};

void finalize_instance(napi_env env, void* data, void* hint) {
  auto* h = static_cast<FinalizeHint*>(hint);
  h->finalize(env, data, nullptr);
  delete h;
}

JsResult<napi_value> define_class(napi_env env, const ClassEntry& entry) {
  napi_callback constructor = default_class_constructor;
  std::vector<napi_property_descriptor> props;
  for (const auto& m : entry.members) {
    // A constructor member replaces the default and is not defined as a property; if several are
    // registered, the last one wins.
    if (m.constructor) {
      constructor = m.method;
      continue;
    }
    napi_property_descriptor p{};
    // Borrowed from the registry entry, which outlives the napi_define_properties call below.
    p.utf8name = m.name.c_str();
    p.getter = m.getter;
    p.setter = m.setter;
    p.method = m.method;
    // Accessors take no writable bit.
    int attrs = m.attributes;
    if (m.getter || m.setter) attrs &= ~kWritable;
    p.attributes = static_cast<napi_property_attributes>(attrs);
    props.push_back(p);
  }
  // Members go on the prototype without a receiver check, so that a call with a foreign `this`
  // reaches the member and fails with its own unwrap text.
  napi_value cls, prototype;
  QAVREL_NAPI(napi_define_class(env, entry.name.c_str(), entry.name.size(), constructor, nullptr, 0,
                                nullptr, &cls),
              fmt::format("Failed to define class `{}`", entry.name));
  QAVREL_NAPI(napi_get_named_property(env, cls, "prototype", &prototype),
              fmt::format("Failed to get the prototype of class `{}`", entry.name));
  QAVREL_NAPI(napi_define_properties(env, prototype, props.size(), props.data()),
              fmt::format("Failed to define the members of class `{}`", entry.name));
  return cls;
}

}  // namespace

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

// Entries with the same type id and name merge into one class: a first entry with two members and
// a second with three give one class with five, in registration order. Takes no lock, so
// registration has to be over before an environment can load on another thread.
void register_class(ClassEntry entry) {
  auto& classes = registry().classes;
  auto it = std::find_if(classes.begin(), classes.end(), [&](const ClassEntry& c) {
    return c.type_id == entry.type_id && c.name == entry.name;
  });
  if (it == classes.end()) {
    classes.push_back(std::move(entry));
  } else {
    for (auto& m : entry.members) it->members.push_back(std::move(m));
  }
}

void register_export(ExportEntry entry) { registry().exports.push_back(std::move(entry)); }

bool factory_flag() { return t_factory_flag; }

napi_value default_class_constructor(napi_env env, napi_callback_info info) {
  if (!t_factory_flag) {
    napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
    return nullptr;
  }
  (void)info;
  return nullptr;
}

napi_value module_entry(napi_env env, napi_value exports) {
  std::lock_guard<std::mutex> lock(registration_mutex());

  auto* data = new EnvData();
  // Set before any builder runs, so that env_data already works inside them. On failure no
  // finaliser is attached, hence the delete here.
  if (napi_set_instance_data(env, data, finalize_env_data, nullptr) != napi_ok) {
    delete data;
    throw_binding_error(env, BindingError(Status::GenericFailure(),
                                          "Failed to set instance data in napi_register_module_v1"));
    return exports;
  }

  // Exports come before classes: a builder that calls new_class_instance here finds no constructor
  // yet.
  for (const auto& e : registry().exports) {
    auto value = e.builder(env);
    if (!value.ok()) {
      throw_binding_error(env, std::move(value).error());
      continue;
    }
    if (napi_set_named_property(env, exports, e.name.c_str(), value.value()) != napi_ok) {
      throw_binding_error(env, BindingError(Status::GenericFailure(),
                                            fmt::format("Failed to set export `{}`", e.name)));
    }
  }

  for (const auto& c : registry().classes) {
    auto cls = define_class(env, c);
    if (!cls.ok()) {
      throw_binding_error(env, std::move(cls).error());
      continue;
    }
    napi_ref ref;
    // The count of 1 makes the reference strong, so the constructor outlives a script that deletes
    // the export. finalize_env_data deletes it.
    if (napi_create_reference(env, cls.value(), 1, &ref) == napi_ok) data->constructors[c.name] = ref;
    if (napi_set_named_property(env, exports, c.name.c_str(), cls.value()) != napi_ok) {
      throw_binding_error(env, BindingError(Status::GenericFailure(),
                                            fmt::format("Failed to set export `{}`", c.name)));
    }
  }

  auto gc = create_custom_gc(env);
  if (!gc.ok()) {
    auto error = std::move(gc).error();
    error.reason += " in napi_register_module_v1";
    throw_binding_error(env, std::move(error));
  } else {
    data->custom_gc = gc.value();
  }
  return exports;
}

// Takes ownership of `native` from the call on: every failure finalises it once, and after success
// the JavaScript object's finaliser does.
JsResult<napi_value> new_class_instance(napi_env env, const char* class_name, const char* class_path,
                                        const TypeId& type_id, void* native, napi_finalize finalize) {
  auto release = [&] { finalize(env, native, nullptr); };
  EnvData* data = env_data(env);
  // The empty iterator only gives both branches one type; the `!data` test below short-circuits
  // before it is compared.
  auto it = data ? data->constructors.find(class_name) : decltype(data->constructors)::iterator{};
  if (!data || it == data->constructors.end()) {
    release();
    return Err(BindingError(
        Status::InvalidArg(),
        fmt::format("Failed to find constructor of class `{}` while converting a native value "
                    "into a JavaScript value",
                    class_name)));
  }
  napi_value constructor;
  if (auto s = napi_get_reference_value(env, it->second, &constructor); s != napi_ok) {
    release();
    return Err(BindingError(Status(s),
                            fmt::format("Failed to get constructor reference of class `{}`", class_path)));
  }
  napi_value instance;
  t_factory_flag = true;
  napi_status s = napi_new_instance(env, constructor, 0, nullptr, &instance);
  // Lowered before the status is looked at, so a failed construction cannot leave it up.
  t_factory_flag = false;
  if (s != napi_ok) {
    release();
    return Err(BindingError(Status(s), fmt::format("Failed to construct class `{}`", class_path)));
  }
  auto wrapped = wrap_instance(env, instance, type_id, native, finalize);
  // No release() here: wrap_instance has already finalised `native` when it fails, and a second
  // call would free it twice.
  if (!wrapped.ok()) {
    auto error = std::move(wrapped).error();
    return Err(BindingError(error.status,
                            fmt::format("Failed to wrap native object of class `{}`", class_path)));
  }
  return instance;
}

JsStatus wrap_instance(napi_env env, napi_value object, const TypeId& type_id, void* native,
                       napi_finalize finalize) {
  auto* hint = new FinalizeHint{finalize};
  napi_status s = napi_wrap(env, object, native, finalize_instance, hint, nullptr);
  if (s != napi_ok) {
    delete hint;
    finalize(env, native, nullptr);
    return Err(BindingError(Status(s), "Failed to wrap native object"));
  }
  napi_type_tag tag = type_id.tag();
  napi_type_tag_object(env, object, &tag);
  return Unit{};
}

// The object keeps ownership, so the pointer is good only while the object lives. An object with
// nothing wrapped fails with napi_unwrap's status; one wrapped under another type id gets past
// that and fails on the tag with InvalidArg. The text is `reason` in each case.
JsResult<void*> unwrap_instance(napi_env env, napi_value object, const TypeId& type_id,
                                const char* reason) {
  void* native = nullptr;
  napi_status s = napi_unwrap(env, object, &native);
  if (s != napi_ok) return Err(BindingError(Status(s), reason));
  napi_type_tag tag = type_id.tag();
  bool matches = false;
  s = napi_check_object_type_tag(env, object, &tag, &matches);
  if (s != napi_ok) return Err(BindingError(Status(s), reason));
  if (!matches || !native) return Err(BindingError(Status::InvalidArg(), reason));
  return native;
}

}  // namespace qavrel::napi
